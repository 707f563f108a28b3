// The page side of the native bridge, injected at document start into every
// frame. Native code calls this expression with the window's label.
//
//   window.__corvane.post({cmd, args}) / post({op, args})
//       -> Promise<{ok: true, value} | {ok: false, error}>
//   window.__corvane.listen(event, cb) -> unlisten()
//   window.__corvane.deliver(event, payload)   (called by native code)
//   window.__corvane.label
//   window.__corvane.via    'page-process' or 'script-message'
//
// Messages go through the page-process extension's post function when the
// window has one (it is taken off the window here, before any page script
// runs), and through the script message handler "corvane" otherwise.
(function (label) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__corvane')) return;

  const nativePost = typeof window.__corvaneNativePost === 'function' ? window.__corvaneNativePost : null;
  if (nativePost) delete window.__corvaneNativePost;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.corvane;
  const listeners = new Map();

  // The page process's post: JSON text out, ("ok", reply JSON) or
  // ("error", text) back, once.
  function postText(out) {
    const text = JSON.stringify(out);
    return new Promise((resolve) => {
      nativePost(text, (kind, reply) => {
        if (kind !== 'ok') return resolve({ ok: false, error: String(reply) });
        try {
          resolve(JSON.parse(reply));
        } catch (e) {
          resolve({ ok: false, error: "the agent's answer was unreadable" });
        }
      });
    });
  }

  function post(msg) {
    if (!nativePost && !handler) return Promise.resolve({ ok: false, error: 'the native bridge is not available' });
    const out = {};
    if (msg && typeof msg.cmd === 'string') out.cmd = msg.cmd;
    if (msg && typeof msg.op === 'string') out.op = msg.op;
    if (msg && msg.args !== undefined) out.args = msg.args;
    try {
      // A reply through the message handler crosses the process boundary as
      // a serialised value, which does not keep key order: rebuild it in the
      // documented shape.
      return Promise.resolve(nativePost ? postText(out) : handler.postMessage(out)).then((r) =>
        r && r.ok === true ? { ok: true, value: r.value === undefined ? null : r.value }
          : { ok: false, error: r && typeof r.error === 'string' ? r.error : String(r && r.error) });
    } catch (e) {
      return Promise.resolve({ ok: false, error: String(e && e.message !== undefined ? e.message : e) });
    }
  }

  function listen(event, cb) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    // One entry per call, so the same callback listened twice unlistens once.
    const entry = { cb };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  }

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

  Object.defineProperty(window, '__corvane', {
    value: Object.freeze({ label, via: nativePost ? 'page-process' : 'script-message', post, listen, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
