// The floor programs' stand-in for the agent behind the pages' bridge: a
// message handler where the native one would be, so the agent's own shim
// (src/platform/gtk/bridge_shim.js, injected after this) runs on top of it
// unchanged. Every command and operation is answered at once from a table
// (null when the table has no entry); an event a page emits is delivered to
// that page. Called with the table; counts every call by name in
// window.__fakeBridgeCalls for the benchmark's request figures.
(function (table) {
  'use strict';
  const calls = Object.create(null);
  const handler = {
    postMessage(msg) {
      const name = (msg && (msg.cmd || msg.op)) || '';
      calls[name] = (calls[name] || 0) + 1;
      if (name === 'event.emit') {
        const a = (msg && msg.args) || {};
        setTimeout(() => window.__corvane.deliver(a.event, a.payload === undefined ? null : a.payload), 0);
      }
      const value = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
      // A structured copy, as the native reply is.
      return Promise.resolve({ ok: true, value: value === null ? null : JSON.parse(JSON.stringify(value)) });
    },
  };
  // The floors load the agent's page-process extension for its allocator
  // settings; its post function would reach a view that answers nothing.
  delete window.__corvaneNativePost;
  Object.defineProperty(window, '__fakeBridgeCalls', { value: calls, enumerable: false });
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { corvane: handler } }, enumerable: false });
})
