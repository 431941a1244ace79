// The desktop as the window manager, top bar, dock and launcher draw it:
// the desktop area with its windows, the dock, the top bar and, while open,
// the launcher above everything.

import './shell.css';
import { Dock } from './dock/Dock';
import { Launcher } from './launcher/Launcher';
import { overlayStore } from './overlay';
import { TopBar } from './topbar/TopBar';
import { WindowLayer } from './windows/Frame';

export function Desktop() {
  const launcher = overlayStore.overlay.value === 'launcher';
  return (
    <div class="desktop">
      <div class="desktop-wallpaper" aria-hidden="true" />
      <div class="desktop-area">
        <WindowLayer />
      </div>
      <Dock />
      <TopBar />
      {launcher && <Launcher />}
    </div>
  );
}
