// The design preview's first script. It installs the preview's host where
// the program puts its bridge, before any page script runs, so the same
// pages run outside the program and know it. A page that already has a
// bridge (the program's, or a stand-in of it) keeps it. Vite puts this
// script in front of every page of the design builds and of the
// development server (vite.config.ts); the program's build never has it.

import { createPreviewHost } from './index';

if (!window.__quibos) {
  const host = createPreviewHost();
  window.__quibos = host;
  window.__previewEmit = (event, payload) => host.emit(event, payload);
}
