// The design preview's address parameters that arrange the desktop once it
// is ready: `open` (app ids separated by commas), `files` (Files at that
// path), `settings` (Settings at that section), `at` and `size`
// ("{app id}:{x}:{y}", "{app id}:{w}:{h}": the app's window moved or sized)
// and `launcher` (the launcher open).

import type { OverlayStore } from './overlay';
import type { WindowStore } from './windows/store';

export interface Placement {
  appId: string;
  a: number;
  b: number;
}

export interface ArrangeParams {
  open: string[];
  files: string | null;
  settings: string | null;
  at: Placement | null;
  size: Placement | null;
  launcher: boolean;
}

function placement(text: string | null): Placement | null {
  if (text === null) return null;
  const parts = text.split(':');
  if (parts.length !== 3 || parts[0] === '') return null;
  const a = Number(parts[1]);
  const b = Number(parts[2]);
  if (parts[1] === '' || parts[2] === '' || !Number.isFinite(a) || !Number.isFinite(b)) return null;
  return { appId: parts[0]!, a, b };
}

export function parseArrangeParams(search: string): ArrangeParams {
  const query = new URLSearchParams(search);
  const launcher = query.get('launcher');
  return {
    open: (query.get('open') ?? '')
      .split(',')
      .map((id) => id.trim())
      .filter((id) => id !== ''),
    files: query.get('files'),
    settings: query.get('settings'),
    at: placement(query.get('at')),
    size: placement(query.get('size')),
    launcher: launcher !== null && launcher !== '0' && launcher !== 'false',
  };
}

/** Opens, moves and sizes the windows the parameters name, then opens the launcher if asked. */
export function applyArrangeParams(params: ArrangeParams, windows: WindowStore, overlay: OverlayStore): void {
  for (const appId of params.open) windows.open(appId);
  if (params.files !== null) windows.open('files', { path: params.files });
  if (params.settings !== null) windows.open('settings', { section: params.settings });
  if (params.at) {
    const id = windows.open(params.at.appId);
    if (id) windows.update(id, { x: params.at.a, y: params.at.b });
  }
  if (params.size) {
    const id = windows.open(params.size.appId);
    if (id) windows.update(id, { w: params.size.a, h: params.size.b });
  }
  if (params.launcher) overlay.setOverlay('launcher');
}
