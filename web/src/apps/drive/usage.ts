// The data folders of the USB Drive window: their labels and glyphs, their
// paths under the portable root and the bars of their tiles.

import { Archive, Database, FileText, Folder, Image, MessagesSquare, Palette, Puzzle, ScrollText, Settings, type LucideIcon } from 'lucide-preact';
import type { FolderUsage } from '../../api/drive';
import { formatBytes } from '../../lib/format';

export interface FolderLook {
  label: string;
  glyph: LucideIcon;
}

const FOLDER_LOOKS: Readonly<Record<string, FolderLook>> = {
  files: { label: 'Your files', glyph: FileText },
  conversations: { label: 'Claude conversations', glyph: MessagesSquare },
  config: { label: 'Configuration', glyph: Settings },
  data: { label: 'App data', glyph: Folder },
  database: { label: 'Database', glyph: Database },
  themes: { label: 'Themes', glyph: Palette },
  plugins: { label: 'Plugins', glyph: Puzzle },
  backups: { label: 'Backups', glyph: Archive },
  logs: { label: 'Logs', glyph: ScrollText },
  cache: { label: 'Cache', glyph: Image },
};

/** A folder's label and glyph; a name without its own shows itself with a plain folder. */
export function folderLook(name: string): FolderLook {
  return Object.prototype.hasOwnProperty.call(FOLDER_LOOKS, name) ? FOLDER_LOOKS[name]! : { label: name, glyph: Folder };
}

/** The root joined with a folder name by "/", none added when the root already ends with one. */
export function folderPath(root: string, name: string): string {
  return root.endsWith('/') ? `${root}${name}` : `${root}/${name}`;
}

/** The size shown on a tile: "+" after it when the count stopped early. */
export function usageSize(entry: FolderUsage): string {
  return `${formatBytes(entry.bytes)}${entry.truncated ? '+' : ''}`;
}

/** The width of each tile's bar in percent: max(2 %, bytes / largest), largest at least 1. */
export function usageBars(usage: readonly FolderUsage[]): number[] {
  const largest = Math.max(1, ...usage.map((entry) => entry.bytes));
  return usage.map((entry) => Math.max(2, (entry.bytes / largest) * 100));
}

/** The drive's name: the last component of its mount point, else the whole mount point, else "—". */
export function driveName(mountPoint: string | null | undefined): string {
  if (!mountPoint) return '—';
  const last = mountPoint.split('/').filter(Boolean).pop();
  return last ?? mountPoint;
}
