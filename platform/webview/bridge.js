// The page bridge, installed at document start in the top frame of a bridge
// window's pages. It defines the frozen window global the web-view layer is
// configured with, and a function beside it (the same name + "_deliver")
// through which the layer delivers channel and window events.
//
// The words between dollar signs are filled in when the layer installs the
// script: the per-run secret (hex digits), the window's label (a JSON string
// in place of the quoted word), the name of the script message handler and
// the global's name (both script identifiers).
(() => {
  'use strict';
  const secret = '$SECRET$';
  const label = '$LABEL$';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.$HANDLER$;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const report = console.error.bind(console);
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  const parse1 = (r) => parse(r);
  // One string per message: kind, secret, the name as a JSON string, arguments.
  const send = (k, n, a) => post(k + secret + stringify(n) + a);
  const inert = () => undefined;
  const api = Object.freeze({
    invoke(name, args) {
      let text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return send('c', String(name), text === undefined ? 'null' : text).then(parse1);
    },
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { __channel__: id };
    },
    closeChannel(ref) {
      if (ref !== null && typeof ref === 'object') channels.delete(ref.__channel__);
    },
    listen(event, cb) {
      const key = String(event);
      let set = listeners.get(key);
      if (!set) {
        set = new Set();
        listeners.set(key, set);
      }
      const entry = { cb };
      set.add(entry);
      return () => { set.delete(entry); };
    },
    ready() {
      send('r', '', '{}').catch(report);
    },
    window: Object.freeze({
      label,
      isMaximized: () => send('w', 'isMaximized', '{}').then(parse1),
      toggleMaximize: () => send('w', 'toggleMaximize', '{}').then(inert),
    }),
  });
  const deliver = (items) => {
    for (const [kind, key, text] of items) {
      let payload;
      try {
        payload = parse(text);
      } catch (e) {
        report(e);
        continue;
      }
      if (kind === 1) {
        const fn = channels.get(key);
        if (fn) {
          try { fn(payload); } catch (e) { report(e); }
        }
      } else {
        const set = listeners.get(key);
        if (set) {
          for (const { cb } of [...set]) {
            try { cb(payload); } catch (e) { report(e); }
          }
        }
      }
    }
  };
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  const globalName = '$GLOBAL$';
  Object.defineProperty(window, globalName + '_deliver', fixed(deliver));
  Object.defineProperty(window, globalName, fixed(api));
})();
