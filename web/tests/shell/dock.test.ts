// The dock's rules: its list, its items, their size, their magnification
// and what a click on an item does.

import { describe, expect, it, vi } from 'vitest';
import { activateDockItem } from '../../src/shell/dock/Dock';
import { dockItems, dockList, dockTileSize, keepInDock, magnification, removeFromDock } from '../../src/shell/dock/dock';
import type { LaunchableItem } from '../../src/shell/launchable';
import { SettingsStore } from '../../src/shell/settings';
import { WindowStore } from '../../src/shell/windows/store';

const item = (key: string, open = () => {}): LaunchableItem => ({ key, title: key, subtitle: '', open });

describe('the dock', () => {
  it.each([
    ['small', 38],
    ['medium', 46],
    ['large', 56],
    ['huge', 46],
    [null, 46],
    [3, 46],
    ['constructor', 46],
  ])('dock.size %o gives %d px tiles', (size, px) => {
    expect(dockTileSize(size as never)).toBe(px);
  });

  it.each([
    [0, 1.55],
    [65, 1.1375],
    [-65, 1.1375],
    [130, 1],
    [400, 1],
  ])('magnifies an item %d px from the pointer by %d', (distance, scale) => {
    expect(magnification(distance)).toBeCloseTo(scale, 10);
  });

  it('uses dock.items only when it is a list of texts', () => {
    expect(dockList(['files', 'plugin.gone.panel'], ['claude'])).toEqual(['files', 'plugin.gone.panel']);
    expect(dockList(['files', 3], ['claude'])).toEqual(['claude']);
    expect(dockList('files', ['claude'])).toEqual(['claude']);
    expect(dockList(undefined, ['claude'])).toEqual(['claude']);
  });

  it('shows the listed items that exist, then those of open windows, each once', () => {
    const launchable = ['claude', 'files', 'activity', 'system', 'plugin.p.a'].map((key) => item(key));
    const shown = dockItems(
      ['files', 'plugin.gone.panel', 'claude'],
      launchable,
      [{ key: 'system' }, { key: 'files' }, { key: 'plugin.p.a' }, { key: 'activity' }, { key: 'system' }],
    );
    expect(shown.map((i) => i.key)).toEqual(['files', 'claude', 'system', 'plugin.p.a', 'activity']);
  });

  it('keeps a stale key when another is kept or removed', () => {
    const list = ['files', 'plugin.gone.panel'];
    expect(keepInDock(list, 'activity')).toEqual(['files', 'plugin.gone.panel', 'activity']);
    expect(keepInDock(list, 'files')).toEqual(list);
    expect(removeFromDock(list, 'files')).toEqual(['plugin.gone.panel']);
  });

  it('minimises the focused, visible window of an item, and otherwise opens the item', async () => {
    const settings = new SettingsStore(async () => ({}), async () => null);
    const store = new WindowStore({ settings, area: () => ({ width: 1440, height: 864 }) });
    const files = item('files', () => void store.open('files'));
    activateDockItem(files, store);
    const id = store.byKey('files')!.id;
    activateDockItem(files, store);
    expect(store.get(id)!.minimized).toBe(true);
    activateDockItem(files, store);
    expect(store.get(id)!.minimized).toBe(false);
    // Not focused: it is focused, not minimised.
    store.open('terminal');
    const open = vi.fn(files.open);
    activateDockItem({ ...files, open }, store);
    expect(open).toHaveBeenCalledTimes(1);
    expect(store.focusedId.value).toBe(id);
  });
});
