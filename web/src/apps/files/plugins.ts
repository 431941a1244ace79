// The file actions plugins offer for the chosen entries.

import type { FileEntry } from './types';

/** A plugin's file action, as `plugins_list` gives it. */
export interface PluginFileAction {
  id: string;
  title: string;
  panel: string | null;
  extensions: string[];
  mimeTypes: string[];
  multiple: boolean;
}

/** The fields of an installed plugin that decide its file actions. */
export interface FileActionPlugin {
  id: string;
  name: string;
  status: string;
  permissions?: { id: string; granted: boolean }[];
  fileActions?: PluginFileAction[];
}

/** The most entries a plugin action is offered for. */
export const MAX_ACTION_ENTRIES = 50;

function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? null : name.slice(dot + 1).toLowerCase();
}

/** Whether one entry fits an action: never a folder; by extension, or by MIME type or its "type/*" family. */
export function actionMatches(action: PluginFileAction, entry: FileEntry): boolean {
  if (entry.isDir) return false;
  const ext = extensionOf(entry.name);
  if (ext !== null && action.extensions.some((e) => e.toLowerCase() === ext)) return true;
  const mime = entry.mime?.toLowerCase();
  if (!mime) return false;
  return action.mimeTypes.some((pattern) => {
    const p = pattern.toLowerCase();
    return p.endsWith('/*') ? mime.startsWith(p.slice(0, -1)) : mime === p;
  });
}

/** The actions offered for the chosen entries, each with its plugin, in plugin order. */
export function offeredActions(
  plugins: readonly FileActionPlugin[],
  entries: readonly FileEntry[],
): { plugin: FileActionPlugin; action: PluginFileAction }[] {
  if (entries.length === 0 || entries.length > MAX_ACTION_ENTRIES) return [];
  const offered: { plugin: FileActionPlugin; action: PluginFileAction }[] = [];
  for (const plugin of plugins) {
    if (plugin.status !== 'enabled') continue;
    if (!plugin.permissions?.some((p) => p.id === 'files.read' && p.granted)) continue;
    for (const action of plugin.fileActions ?? []) {
      if (!action.multiple && entries.length !== 1) continue;
      if (entries.every((entry) => actionMatches(action, entry))) offered.push({ plugin, action });
    }
  }
  return offered;
}
