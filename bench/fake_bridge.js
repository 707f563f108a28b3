// The floor programs' stand-in for the agent behind the pages' bridge: the
// same window.__corvane surface as the native shim, every command and
// operation answered at once from a table (null when the table has no
// entry), events emitted by a page delivered to that page. Called with the
// window's label and the table; counts every call by name in
// window.__fakeBridgeCalls for the benchmark's request figures.
(function (label, table) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__corvane')) return;
  const listeners = new Map();
  const calls = Object.create(null);

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.cb(payload);
      } catch (e) {
        console.error('[bridge] listener for ' + event + ' failed', e);
      }
    }
  }

  function post(msg) {
    const name = (msg && (msg.cmd || msg.op)) || '';
    calls[name] = (calls[name] || 0) + 1;
    if (name === 'event.emit') {
      const a = (msg && msg.args) || {};
      setTimeout(() => deliver(a.event, a.payload === undefined ? null : a.payload), 0);
    }
    const value = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
    // A structured copy, as the native reply is.
    return Promise.resolve({ ok: true, value: value === null ? null : JSON.parse(JSON.stringify(value)) });
  }

  function listen(event, cb) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = { cb };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  }

  Object.defineProperty(window, '__fakeBridgeCalls', { value: calls, enumerable: false });
  Object.defineProperty(window, '__corvane', {
    value: Object.freeze({ label, post, listen, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
