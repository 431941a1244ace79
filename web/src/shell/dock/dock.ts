// The dock's rules: which items it shows, their size and their magnification.

import type { Json } from '../../lib/host';
import type { LaunchableItem } from '../launchable';
import type { WindowRecord } from '../windows/store';

/** The key and title of the dock's launcher item. */
export const LAUNCHER_KEY = 'launcher';
export const LAUNCHER_TITLE = 'Launcher';

/** Tile sizes by `dock.size`; any other value counts as medium. */
export const DOCK_TILE_SIZES: Readonly<Record<string, number>> = { small: 38, medium: 46, large: 56 };

export function dockTileSize(size: Json | undefined): number {
  return typeof size === 'string' && Object.prototype.hasOwnProperty.call(DOCK_TILE_SIZES, size)
    ? DOCK_TILE_SIZES[size]!
    : DOCK_TILE_SIZES.medium!;
}

/** The largest magnification and how far from the pointer it reaches. */
export const MAGNIFY_MAX = 1.55;
export const MAGNIFY_REACH = 130;

/** The scale of an item whose centre is `distance` pixels from the pointer. */
export function magnification(distance: number): number {
  const near = Math.max(0, 1 - Math.abs(distance) / MAGNIFY_REACH);
  return 1 + (MAGNIFY_MAX - 1) * near * near;
}

/** The dock list: `dock.items` when it is a list of texts, else the apps flagged for the dock. */
export function dockList(stored: Json | undefined, defaultKeys: readonly string[]): string[] {
  if (Array.isArray(stored) && stored.every((key) => typeof key === 'string')) return stored as string[];
  return defaultKeys.slice();
}

/**
 * The items after the launcher: those of the dock list that match an item,
 * in their stored order, then those of open windows not in the list, in
 * window-creation order, each key once.
 */
export function dockItems(
  list: readonly string[],
  launchable: readonly LaunchableItem[],
  windows: readonly Pick<WindowRecord, 'key'>[],
): LaunchableItem[] {
  const byKey = new Map(launchable.map((item) => [item.key, item]));
  const seen = new Set<string>();
  const items: LaunchableItem[] = [];
  for (const key of [...list, ...windows.map((w) => w.key)]) {
    const item = byKey.get(key);
    if (!item || seen.has(key)) continue;
    seen.add(key);
    items.push(item);
  }
  return items;
}

/** The dock list with `key` kept at its end, or removed. */
export function keepInDock(list: readonly string[], key: string): string[] {
  return list.includes(key) ? list.slice() : [...list, key];
}

export function removeFromDock(list: readonly string[], key: string): string[] {
  return list.filter((k) => k !== key);
}
