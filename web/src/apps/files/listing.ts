// The displayed list: the folder's entries narrowed by the filter (or the
// search result's), sorted with folders first.

import { fileKind } from './kind';
import type { FileEntry } from './types';

export type SortKey = 'name' | 'size' | 'modified' | 'kind';
export type SortDirection = 1 | -1;

export interface SortOrder {
  key: SortKey;
  dir: SortDirection;
}

export const INITIAL_SORT: SortOrder = { key: 'name', dir: 1 };

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** The text comparison of names and kinds: numbers in order, case ignored. */
export const compareText = (a: string, b: string): number => collator.compare(a, b);

function byKey(key: SortKey, a: FileEntry, b: FileEntry): number {
  switch (key) {
    case 'size':
      return a.size - b.size;
    case 'modified':
      return (a.modified ?? 0) - (b.modified ?? 0);
    case 'kind':
      return compareText(fileKind(a).label, fileKind(b).label);
    default:
      return 0;
  }
}

/**
 * Sorts a copy: folders before files whatever the direction, then by the
 * key and on a tie by name, the direction multiplying that comparison.
 */
export function sortEntries(entries: readonly FileEntry[], sort: SortOrder): FileEntry[] {
  return [...entries].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    const order = byKey(sort.key, a, b) || compareText(a.name, b.name);
    return order * sort.dir;
  });
}

/** The entries whose names contain the trimmed filter, case ignored; all of them for an empty filter. */
export function filterEntries(entries: readonly FileEntry[], filter: string): readonly FileEntry[] {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return entries;
  return entries.filter((entry) => entry.name.toLowerCase().includes(needle));
}

/** The order after a click on a column header. */
export function nextSort(current: SortOrder, key: SortKey): SortOrder {
  if (current.key === key) return { key, dir: current.dir === 1 ? -1 : 1 };
  return { key, dir: key === 'size' || key === 'modified' ? -1 : 1 };
}
