// Plugins: the installed ones, reviewing and installing new ones, their
// permissions, their method calls, and where their files are served.

import { callCommand, insideProgram } from '../lib/bridge';
import type { Json } from '../lib/host';

/** Where the program serves plugin files: its own scheme, which a browser cannot reach. */
const PLUGIN_FILES_BASE = 'quibos://localhost/plugin/';
/** Where the design preview serves them instead, relative to the page. */
const PREVIEW_PLUGIN_FILES_BASE = 'preview-plugin/';

/**
 * The address of a file of a plugin: the id and each "/"-separated segment
 * of the path percent-encoded on its own.
 */
export function pluginAssetUrl(id: string, path: string): string {
  const base = insideProgram ? PLUGIN_FILES_BASE : PREVIEW_PLUGIN_FILES_BASE;
  return `${base}${encodeURIComponent(id)}/${path.split('/').map(encodeURIComponent).join('/')}`;
}

/** A panel a plugin offers: a page of its own opened in a window. */
export interface PluginPanel {
  id: string;
  title: string;
  width: number | null;
  height: number | null;
  entry: string;
}

/** A permission a plugin declares, with the user's choice. */
export interface PluginPermissionInfo {
  id: string;
  title: string;
  description: string;
  risk: 'low' | 'medium' | 'high' | string;
  granted: boolean;
  /** Declared since the user last reviewed the plugin. */
  new: boolean;
}

/** A tool a plugin offers Claude. */
export interface PluginTool {
  name: string;
  description: string;
}

/** An action a plugin adds to the item menu of Files. */
export interface PluginFileActionInfo {
  id: string;
  title: string;
  panel: string | null;
  extensions: string[];
  mimeTypes: string[];
  multiple: boolean;
}

/** A command a plugin suggests for the Terminal. */
export interface PluginSnippet {
  title: string;
  command: string;
  description: string | null;
}

/**
 * An installed plugin, as `plugins_list` gives it. The fields after
 * `background` are always sent by the program; pages that only launch
 * plugins don't need them.
 */
export interface PluginInfo {
  id: string;
  name: string;
  description: string | null;
  /** The icon's path among the plugin's files, or null. */
  icon: string | null;
  enabled: boolean;
  /** "enabled" is the only status that counts as on. */
  status: string;
  panels: PluginPanel[];
  hasBackground: boolean;
  background: string | null;
  version?: string;
  author?: string | null;
  homepage?: string | null;
  error?: string | null;
  permissions?: PluginPermissionInfo[];
  tools?: PluginTool[];
  fileActions?: PluginFileActionInfo[];
  terminalSnippets?: PluginSnippet[];
  bundled?: boolean;
  sizeBytes?: number;
  storageBytes?: number;
  installedAt?: number | null;
}

/** A plugin staged for review before it is installed. */
export interface PluginReview {
  token: string;
  plugin: PluginInfo;
  /** The icon as a data address, or null. */
  iconData: string | null;
  /** The version installed now, or null for a new plugin. */
  installedVersion: string | null;
}

export const pluginsCommands = {
  list: () => callCommand<PluginInfo[]>('plugins_list'),
  available: <T = unknown>() => callCommand<T>('plugins_available'),
  review: <T = unknown>(path: string) => callCommand<T>('plugin_review', { path }),
  reviewBundled: <T = unknown>(id: string) => callCommand<T>('plugin_review_bundled', { id }),
  discard: (token: string) => callCommand('plugin_discard', { token }),
  install: <T = unknown>(token: string, granted: string[]) => callCommand<T>('plugin_install', { token, granted }),
  setPermissions: <T = unknown>(id: string, granted: string[], enabled: boolean) =>
    callCommand<T>('plugin_set_permissions', { id, granted, enabled }),
  setEnabled: <T = unknown>(id: string, enabled: boolean) => callCommand<T>('plugin_set_enabled', { id, enabled }),
  uninstall: (id: string, removeData: boolean) => callCommand('plugin_uninstall', { id, removeData }),
  grantFiles: <T = unknown>(id: string, action: string, paths: string[]) =>
    callCommand<T>('plugin_grant_files', { id, action, paths }),
  call: <T = unknown>(id: string, method: string, params: Json) => callCommand<T>('plugin_call', { id, method, params }),
  assetUrl: pluginAssetUrl,
};
