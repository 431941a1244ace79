// The desktop, back to front: wallpaper, pointer light, the desktop area
// (widgets, icons and the window layer), dock, the notification centre or
// power menu, top bar, pop-ups, desktop menu, launcher, shutdown
// confirmation, drive-lost overlay and goodbye screen.

import { useEffect, useRef, useState } from 'preact/hooks';
import { DisposableStore, listen } from '../lib/disposables';
import { appearance } from './appearance';
import { ClockWidget, DesktopIcons, DesktopMenu, PointerLight, PulseWidget, pointerLightOn, useWidgetsHidden } from './desktop/Surface';
import { NotificationCentre, Toasts } from './desktop/Notifications';
import './shell.css';
import './desktop/desktop.css';
import { Dock } from './dock/Dock';
import { Launcher } from './launcher/Launcher';
import { overlayStore } from './overlay';
import { DriveLost, Goodbye, PowerMenu, ShutdownConfirm } from './session/SessionDialogs';
import type { DriveWatch } from './session/state';
import { settingsStore } from './settings';
import { themeStore } from './theme/store';
import { resolveWallpaper, Wallpaper } from './theme/Wallpaper';
import { TopBar } from './topbar/TopBar';
import { WindowLayer } from './windows/Frame';
import { BackgroundPages } from '../plugin-host/PluginFrame';

/** Where the web view keeps its own context menu: text fields, text areas and elements marked selectable. */
export function keepsOwnMenu(target: EventTarget | null): boolean {
  const element = target as Partial<Element> | null;
  if (typeof element?.closest !== 'function') return false;
  return element.closest('input, textarea, [contenteditable], [data-selectable]') !== null;
}

/** Suppresses the web view's own context menu everywhere else; returns the function that stops. */
export function installContextMenuRule(target: Window = window): () => void {
  const running = new DisposableStore();
  running.add(
    listen(target, 'contextmenu', (event) => {
      if (!keepsOwnMenu(event.target)) event.preventDefault();
    }),
  );
  return () => running.dispose();
}

export function Desktop({ drive }: { drive: DriveWatch }) {
  const root = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  useEffect(() => installContextMenuRule(), []);
  const overlay = overlayStore.overlay.value;
  const motion = appearance.motion.value;
  const theme = themeStore.active.value;
  const variant = resolveWallpaper(settingsStore.read('appearance.wallpaper'), theme?.wallpaper);
  const hideWidgets = useWidgetsHidden();
  return (
    <div ref={root} class={`desktop ${motion ? '' : 'reduce-motion'}`}>
      <Wallpaper variant={variant} animated={motion} />
      {pointerLightOn() && <PointerLight host={() => root.current} />}
      <div
        class="desktop-area"
        onContextMenu={(event) => {
          const target = event.target as Element;
          if (target.closest('.wf') || keepsOwnMenu(target)) return;
          event.preventDefault();
          setMenu({ x: event.clientX, y: event.clientY });
        }}
      >
        {settingsStore.read('desktop.clockWidget') === true && !hideWidgets && <ClockWidget />}
        {settingsStore.read('desktop.pulseWidget') === true && !hideWidgets && <PulseWidget />}
        {settingsStore.read('desktop.icons') === true && <DesktopIcons />}
        <WindowLayer />
      </div>
      <BackgroundPages />
      <Dock />
      {overlay === 'notifications' && <NotificationCentre />}
      {overlay === 'power' && <PowerMenu />}
      <TopBar />
      <Toasts />
      {menu && <DesktopMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)} />}
      {overlay === 'launcher' && <Launcher />}
      {overlay === 'shutdown-confirm' && <ShutdownConfirm />}
      <DriveLost drive={drive} />
      {overlayStore.shuttingDown.value && <Goodbye />}
    </div>
  );
}
