// The window store and the arithmetic of windows: placement, the cascade,
// plugin sizes, moves, resizes, focus, close guards and saved bounds.

import { describe, expect, it } from 'vitest';
import type { Json } from '../../src/lib/host';
import { SettingsStore } from '../../src/shell/settings';
import {
  MoveGesture,
  placeWindow,
  resizeBounds,
  type Bounds,
  type ResizeEdge,
} from '../../src/shell/windows/geometry';
import { fnv1a64, windowSettingKey } from '../../src/shell/windows/keys';
import { WindowStore } from '../../src/shell/windows/store';

const AREA = { width: 1440, height: 864 };
const FILES_SIZE = { width: 1060, height: 680 };

/** A store over a settings store that holds `stored` and records every save. */
function storeWith(stored: Record<string, Json> = {}) {
  const saves: [string, Json][] = [];
  const settings = new SettingsStore(
    async () => stored,
    async (key, value) => void saves.push([key, value]),
  );
  const store = new WindowStore({ settings, area: () => AREA });
  return { store, settings, saves, ready: settings.load() };
}

describe('placement', () => {
  const centred = placeWindow(null, FILES_SIZE, 0, AREA);

  it.each<[string, unknown, Bounds]>([
    ['x = width − 80 is refused', { x: AREA.width - 80, y: 10, w: 600, h: 400 }, centred],
    ['x = width − 81 is kept', { x: AREA.width - 81, y: 10, w: 600, h: 400 }, { x: AREA.width - 81, y: 10, w: 600, h: 400 }],
    ['y = height − 40 is refused', { x: 10, y: AREA.height - 40, w: 600, h: 400 }, centred],
    ['a width over the area is refused', { x: 10, y: 10, w: AREA.width + 1, h: 400 }, centred],
    ['a height of the whole area is kept', { x: 10, y: 10, w: 600, h: AREA.height }, { x: 10, y: 10, w: 600, h: AREA.height }],
    ['a missing number is refused', { x: 10, y: 10, w: 600 }, centred],
    ['a text number is refused', { x: '10', y: 10, w: 600, h: 400 }, centred],
    ['a list is refused', [10, 10, 600, 400], centred],
  ])('%s', (_, saved, expected) => {
    expect(placeWindow(saved, FILES_SIZE, 0, AREA)).toEqual(expected);
  });

  it('centres a new window above the dock within the area', () => {
    // w = min(1060, 1440 − 48), h = min(680, 864 − 96 − 24); centred less 56 and 28.
    expect(centred).toEqual({ x: 134, y: 16, w: 1060, h: 680 });
    expect(placeWindow(null, { width: 2000, height: 2000 }, 0, AREA)).toEqual({ x: 16, y: 12, w: 1392, h: 744 });
  });

  it('puts the seventh window of a row at the first one’s offset', async () => {
    const { store, ready } = storeWith();
    await ready;
    const ids = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((panelId) => store.openPlugin({ pluginId: 'p', panelId }));
    const first = store.get(ids[0]!)!;
    expect(ids.map((id) => [store.get(id)!.x - first.x, store.get(id)!.y - first.y])).toEqual([
      [0, 0], [28, 28], [56, 56], [84, 84], [112, 112], [140, 140], [0, 0],
    ]);
  });

  it('sizes a plugin panel of 2000 × 100 at 1600 × 240, then within the area less 48 px', async () => {
    const wide = storeWith();
    await wide.ready;
    const big = new WindowStore({ settings: wide.settings, area: () => ({ width: 1920, height: 1044 }) });
    const id = big.openPlugin({ pluginId: 'p', panelId: 'main', title: 'Main', width: 2000, height: 100 });
    expect(big.get(id)).toMatchObject({ w: 1600, h: 240, appId: 'plugin', key: 'plugin.p.main', title: 'Main' });
    const narrow = new WindowStore({ settings: wide.settings, area: () => AREA });
    const other = narrow.openPlugin({ pluginId: 'p', panelId: 'main', width: 2000, height: 100 });
    expect(narrow.get(other)).toMatchObject({ w: AREA.width - 48, h: 240 });
  });

  it('reads the bounds saved under the window’s setting key', async () => {
    const { store, ready } = storeWith({ 'window.files': { x: 40, y: 30, w: 700, h: 500 } });
    await ready;
    expect(store.get(store.open('files')!)).toMatchObject({ x: 40, y: 30, w: 700, h: 500 });
  });
});

describe('moving', () => {
  const normal = { x: 100, y: 100, w: 800, h: 600, maximized: false };

  it('keeps 140 px of the title bar reachable', () => {
    const gesture = new MoveGesture(normal, { x: 500, y: 120 }, AREA);
    expect(gesture.move({ x: 5000, y: 5000 })).toMatchObject({ x: AREA.width - 140, y: AREA.height - 48 });
    expect(gesture.move({ x: -5000, y: -5000 })).toMatchObject({ x: -800 + 140, y: 0 });
  });

  it('leaves a maximised window alone for 5 px and restores it under the pointer at 8 px', () => {
    const maximised = { ...normal, maximized: true };
    const press = { x: 720, y: 20 };
    const gesture = new MoveGesture(maximised, press, AREA);
    expect(gesture.move({ x: 723, y: 22 })).toBeNull();
    const restored = gesture.move({ x: 725, y: 23 });
    // ratio = 720 / 1440: the pointer stays at the middle of the restored width.
    expect(restored).toEqual({ x: 725 - 800 * 0.5, y: 3, w: 800, h: 600, maximized: false });
    // The move goes on from there, from the new press point.
    expect(gesture.move({ x: 735, y: 33 })).toEqual({ x: 335, y: 13, w: 800, h: 600, maximized: false });
  });
});

describe('resizing', () => {
  const start = { x: 300, y: 200, w: 600, h: 400 };
  const min = { width: 480, height: 300 };

  it.each<[ResizeEdge, number, number, Bounds]>([
    ['w', -50, 0, { x: 250, y: 200, w: 650, h: 400 }],
    ['w', 500, 0, { x: 420, y: 200, w: 480, h: 400 }],
    ['w', -5000, 0, { x: 900 - AREA.width, y: 200, w: AREA.width, h: 400 }],
    ['e', 5000, 0, { x: 300, y: 200, w: AREA.width, h: 400 }],
    ['n', 0, -500, { x: 300, y: 0, w: 600, h: 600 }],
    ['n', 0, 300, { x: 300, y: 300, w: 600, h: 300 }],
    ['se', -500, -500, { x: 300, y: 200, w: 480, h: 300 }],
    ['nw', -20, -20, { x: 280, y: 180, w: 620, h: 420 }],
  ])('%s by %d, %d', (edge, dx, dy, expected) => {
    const after = resizeBounds(edge, start, dx, dy, min, AREA);
    expect(after).toEqual(expected);
    if (edge.includes('w')) expect(after.x + after.w).toBe(start.x + start.w);
  });
});

describe('the store', () => {
  it('restores a minimised Files, merging the new path, without a second window', async () => {
    const { store, ready } = storeWith();
    await ready;
    const id = store.open('files', { path: '/a', view: 'list' })!;
    store.open('terminal');
    store.minimize(id);
    expect(store.open('files', { path: '/b' })).toBe(id);
    expect(store.windows.value.filter((w) => w.appId === 'files')).toHaveLength(1);
    expect(store.get(id)).toMatchObject({ minimized: false, props: { path: '/b', view: 'list' } });
    expect(store.focusedId.value).toBe(id);
  });

  it('hands the focus to the frontmost visible window, or none', async () => {
    const { store, ready } = storeWith();
    await ready;
    const files = store.open('files')!;
    const terminal = store.open('terminal')!;
    const system = store.open('system')!;
    store.focus(files);
    store.close(files);
    expect(store.focusedId.value).toBe(system);
    store.minimize(system);
    expect(store.focusedId.value).toBe(terminal);
    store.minimize(terminal);
    expect(store.focusedId.value).toBeNull();
    // Closing a window without the focus leaves the focus where it is.
    store.focus(terminal);
    store.close(system);
    expect(store.focusedId.value).toBe(terminal);
  });

  it('gives every app one window and every opening a higher stacking number', async () => {
    const { store, ready } = storeWith();
    await ready;
    const first = store.open('files')!;
    const second = store.open('terminal')!;
    expect(store.get(first)!.z).toBe(11);
    expect(store.get(second)!.z).toBe(12);
    expect(first).toMatch(/^files-\d+$/);
    expect(store.openPlugin({ pluginId: 'p', panelId: 'q' })).toMatch(/^plugin-\d+$/);
    expect(store.open('nothing')).toBeUndefined();
  });

  it('keeps a window whose close guard refuses or rejects, and closes it when the guard agrees', async () => {
    const { store, ready } = storeWith();
    await ready;
    const id = store.open('terminal')!;
    for (const guard of [async () => false, () => Promise.reject(new Error('no')), async () => true]) {
      store.setCloseGuard(id, guard);
      await store.requestClose(id);
    }
    expect(store.get(id)).toBeUndefined();
    expect(store.closeGuards.has(id)).toBe(false);
    const plain = store.open('files')!;
    await store.requestClose(plain);
    expect(store.get(plain)).toBeUndefined();
  });

  it('saves bounds under a sanitised key, and not while maximised', async () => {
    const { store, saves, ready } = storeWith();
    await ready;
    const id = store.openPlugin({ pluginId: 'p', panelId: 'my panel', width: 400, height: 300 });
    store.update(id, { x: 10, y: 20, w: 400, h: 300 });
    store.persistBounds(id);
    store.toggleMaximize(id);
    store.persistBounds(id);
    await Promise.resolve();
    expect(saves).toEqual([['window.plugin.p.my_panel', { x: 10, y: 20, w: 400, h: 300 }]]);
  });

  it('closes every window of a plugin', async () => {
    const { store, ready } = storeWith();
    await ready;
    store.openPlugin({ pluginId: 'p', panelId: 'a' });
    store.openPlugin({ pluginId: 'p', panelId: 'b' });
    const other = store.openPlugin({ pluginId: 'q', panelId: 'a' });
    store.closePluginWindows('p');
    expect(store.windows.value.map((w) => w.id)).toEqual([other]);
  });
});

describe('setting keys of windows', () => {
  it.each([
    ['files', 'window.files'],
    ['plugin.p.my panel', 'window.plugin.p.my_panel'],
    ['plugin.p.é😀', 'window.plugin.p.__'],
    ['plugin.p.a/b\\c', 'window.plugin.p.a_b_c'],
  ])('%s → %s', (key, expected) => {
    expect(windowSettingKey(key)).toBe(expected);
  });

  it('shortens a key over 128 characters to 111, "-" and its 64-bit FNV-1a hash', () => {
    const fits = `plugin.p.${'a'.repeat(128 - 'window.plugin.p.'.length)}`;
    expect(windowSettingKey(fits)).toBe(`window.${fits}`);
    const long = `plugin.p.${'b'.repeat(200)}`;
    const sanitised = `window.${long}`;
    const key = windowSettingKey(long);
    expect(key).toHaveLength(128);
    expect(key).toBe(`${sanitised.slice(0, 111)}-${fnv1a64(sanitised)}`);
    expect(windowSettingKey(`plugin.p.${'b'.repeat(199)}c`)).not.toBe(key);
  });

  it.each([
    ['', 'cbf29ce484222325'],
    ['a', 'af63dc4c8601ec8c'],
    ['foobar', '85944171f73967e8'],
  ])('FNV-1a 64 of “%s” is %s', (text, hash) => {
    expect(fnv1a64(text)).toBe(hash);
  });
});
