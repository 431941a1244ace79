// Installed at document start in the top frame of every window's pages: the
// engine carries a top frame's resizeTo() and moveTo() to the window of a view
// driven by automation, so the pages get inert versions of those; close() and
// open() are refused by the view as well.
(() => {
  'use strict';
  const inert = () => undefined;
  for (const name of ['close', 'resizeTo', 'resizeBy', 'moveTo', 'moveBy', 'open']) {
    try {
      Object.defineProperty(window, name, {
        value: name === 'open' ? () => null : inert,
        writable: false,
        configurable: false,
        enumerable: false,
      });
    } catch (e) {
      console.error(e);
    }
  }
})();
