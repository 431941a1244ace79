// The dock along the lower edge: the launcher, the pinned items and
// whatever else has a window open, magnified under the pointer.

import { useComputed } from '@preact/signals';
import { Search } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { launchableItems, type LaunchableItem } from '../launchable';
import { overlayStore } from '../overlay';
import { appOrder, appRegistry } from '../registry';
import { settingsStore } from '../settings';
import { ItemPicture } from '../tiles';
import { windowStore } from '../windows/store';
import {
  LAUNCHER_KEY,
  LAUNCHER_TITLE,
  dockItems,
  dockList,
  dockTileSize,
  keepInDock,
  magnification,
  removeFromDock,
} from './dock';

export const dockTexts = {
  keep: 'Keep in Dock',
  remove: 'Remove from Dock',
};

/** The apps in the default dock list, in registry order. */
export const defaultDockKeys: readonly string[] = appOrder.filter((id) => appRegistry.get(id)?.dock);

/** The dock list as the page reads it now. */
export function currentDockList(): string[] {
  return dockList(settingsStore.stored$('dock.items'), defaultDockKeys);
}

interface MenuState {
  key: string;
  x: number;
  y: number;
}

/** Clicking an item: a focused, visible window of its own is minimised; otherwise the item opens. */
export function activateDockItem(item: LaunchableItem, store = windowStore): void {
  const own = store.byKey(item.key);
  if (own && store.focusedId.peek() === own.id && !own.minimized) store.minimize(own.id);
  else item.open();
}

function DockMenu({ menu, onClose }: { menu: MenuState; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const list = currentDockList();
  const pinned = list.includes(menu.key);
  useEffect(() => {
    const outside = (event: Event) => {
      if (!ref.current?.contains(event.target as Node)) onClose();
    };
    document.addEventListener('pointerdown', outside, true);
    return () => document.removeEventListener('pointerdown', outside, true);
  }, [onClose]);
  const choose = () => {
    onClose();
    void settingsStore.set('dock.items', pinned ? removeFromDock(list, menu.key) : keepInDock(list, menu.key));
  };
  return (
    <div
      ref={ref}
      class="dock-menu"
      role="menu"
      style={{ left: `${Math.min(menu.x, window.innerWidth - 200)}px`, top: `${menu.y - 60}px` }}
    >
      <button type="button" class="dock-menu__entry" role="menuitem" onClick={choose}>
        {pinned ? dockTexts.remove : dockTexts.keep}
      </button>
    </div>
  );
}

export function Dock() {
  const tile = dockTileSize(settingsStore.read('dock.size'));
  const magnify = settingsStore.read('dock.magnify') === true;
  const list = dockList(settingsStore.stored$('dock.items'), defaultDockKeys);
  // Only the keys of the open windows: moving a window redraws no dock.
  const openKeys = useComputed(() => windowStore.windows.value.map((w) => w.key).join('\n'));
  const keys = openKeys.value === '' ? [] : openKeys.value.split('\n');
  const items = dockItems(list, launchableItems.value, keys.map((key) => ({ key })));
  const launcherOpen = overlayStore.overlay.value === 'launcher';
  const [menu, setMenu] = useState<MenuState | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const frame = useRef(0);
  const pointerX = useRef<number | null>(null);

  const applyScales = () => {
    frame.current = 0;
    const x = pointerX.current;
    for (const element of bar.current?.querySelectorAll<HTMLElement>('.dock-item') ?? []) {
      let scale = 1;
      if (x !== null) {
        const box = element.getBoundingClientRect();
        scale = magnification(x - (box.left + box.width / 2));
      }
      element.style.setProperty('--scale', String(scale));
    }
  };
  const schedule = () => {
    if (!frame.current) frame.current = requestAnimationFrame(applyScales);
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  useEffect(() => {
    if (!magnify && pointerX.current !== null) {
      pointerX.current = null;
      schedule();
    }
  }, [magnify]);

  const onMove = (event: PointerEvent) => {
    if (!magnify) return;
    pointerX.current = event.clientX;
    bar.current?.classList.add('is-hovered');
    schedule();
  };
  const onLeave = () => {
    pointerX.current = null;
    bar.current?.classList.remove('is-hovered');
    schedule();
  };
  const onContextMenu = (item: LaunchableItem) => (event: MouseEvent) => {
    event.preventDefault();
    setMenu({ key: item.key, x: event.clientX, y: event.clientY });
  };

  return (
    <>
      <nav class="dock" aria-label="Dock">
        <div
          class="dock-bar"
          ref={bar}
          style={{ '--tile': `${tile}px` }}
          onPointerMove={onMove}
          onPointerLeave={onLeave}
        >
          <button
            type="button"
            class={`dock-item ${launcherOpen ? 'is-pressed' : ''}`}
            data-dock-key={LAUNCHER_KEY}
            aria-label={LAUNCHER_TITLE}
            aria-pressed={launcherOpen}
            onClick={() => overlayStore.toggle('launcher')}
          >
            <span class="dock-item__picture">
              <span class="dock-launcher" style={{ width: `${tile}px`, height: `${tile}px` }}>
                <Search size={0.43 * tile} />
              </span>
            </span>
            <span class="dock-item__tip" aria-hidden="true">
              {LAUNCHER_TITLE}
            </span>
          </button>
          <span class="dock-divider" aria-hidden="true" />
          {items.map((item) => (
            <button
              key={item.key}
              type="button"
              class="dock-item"
              data-dock-key={item.key}
              aria-label={item.title}
              onClick={() => activateDockItem(item)}
              onContextMenu={onContextMenu(item)}
            >
              <span class="dock-item__picture">
                <ItemPicture item={item} size={tile} />
              </span>
              <span class="dock-item__tip" aria-hidden="true">
                {item.title}
              </span>
              {keys.includes(item.key) && <span class="dock-item__dot" aria-hidden="true" />}
            </button>
          ))}
        </div>
      </nav>
      {menu && <DockMenu menu={menu} onClose={() => setMenu(null)} />}
    </>
  );
}
