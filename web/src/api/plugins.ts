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

/** An installed plugin, as `plugins_list` gives it; the fields the shell reads. */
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
