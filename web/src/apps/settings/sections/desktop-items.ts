// The rules of the Desktop section's item table: which rows it shows in
// which order, and the lists its controls write to `dock.items` and
// `desktop.items`.

import type { LaunchableItem } from '../../../shell/launchable';

/** The keys of the dock list that are launchable now, in dock order, each once. */
export function dockKeysNow(dock: readonly string[], launchable: readonly LaunchableItem[]): string[] {
  const keys = new Set(launchable.map((item) => item.key));
  const out: string[] = [];
  for (const key of dock) if (keys.has(key) && !out.includes(key)) out.push(key);
  return out;
}

/** The table's rows: the dock's launchable items in dock order, then every other item in its usual order. */
export function itemRows(dock: readonly string[], launchable: readonly LaunchableItem[]): LaunchableItem[] {
  const byKey = new Map(launchable.map((item) => [item.key, item]));
  const docked = dockKeysNow(dock, launchable).map((key) => byKey.get(key)!);
  return [...docked, ...launchable.filter((item) => !docked.includes(item))];
}

/**
 * The dock list after moving `key` one place left (-1) or right (+1): the
 * launchable keys with the item swapped with its neighbour. A move past
 * either end changes nothing.
 */
export function moveInDock(dockNow: readonly string[], key: string, step: -1 | 1): string[] {
  const next = dockNow.slice();
  const at = next.indexOf(key);
  const to = at + step;
  if (at < 0 || to < 0 || to >= next.length) return next;
  [next[at], next[to]] = [next[to]!, next[at]!];
  return next;
}

/** A list with `key` switched on (appended at the end, unless it is in already) or off (removed). */
export function switchInList(list: readonly string[], key: string, on: boolean): string[] {
  if (on) return list.includes(key) ? list.slice() : [...list, key];
  return list.filter((k) => k !== key);
}
