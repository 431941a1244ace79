import type { Notification, PluginInfo, PluginReview } from '../../src/api';
import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { EXAMPLE_MANIFESTS, PREVIEW_ICON_DATA, pluginFromManifest } from '../plugin-examples';
import { samplePlugins } from '../sample';

/**
 * The plugin list with review, install, permissions and uninstall, the
 * example plugins offered until installed, and the storage and
 * notifications of plugin pages, all kept in the page.
 */
export function pluginsHandlers({ now }: PreviewContext): Handlers {
  let installed: PluginInfo[] = samplePlugins.map((p) => ({ ...p }));
  const staged = new Map<string, PluginReview>();
  let nextToken = 1;
  const stores = new Map<string, Map<string, unknown>>();
  const storeOf = (id: string) => {
    let store = stores.get(id);
    if (!store) stores.set(id, (store = new Map()));
    return store;
  };
  let nextNotification = 1000;

  const find = (id: unknown): PluginInfo => {
    const plugin = installed.find((p) => p.id === id);
    if (!plugin) throw new Error(`Not found: plugin ${String(id)}`);
    return plugin;
  };
  const put = (plugin: PluginInfo): PluginInfo => {
    installed = installed.some((p) => p.id === plugin.id) ? installed.map((p) => (p.id === plugin.id ? plugin : p)) : [...installed, plugin];
    installed.sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
    return plugin;
  };
  const stage = (manifestId: string): PluginReview => {
    const manifest = EXAMPLE_MANIFESTS.find((m) => m.id === manifestId);
    if (!manifest) throw new Error(`Not found: bundled plugin ${manifestId}`);
    const current = installed.find((p) => p.id === manifestId);
    const review: PluginReview = {
      token: `preview-${(nextToken++).toString(16).padStart(8, '0')}`,
      plugin: pluginFromManifest(manifest, [], current ? 'update' : 'new'),
      iconData: PREVIEW_ICON_DATA,
      installedVersion: current?.version ?? null,
    };
    staged.set(review.token, review);
    return review;
  };
  const granted = (plugin: PluginInfo, ids: unknown): string[] => {
    const wanted = Array.isArray(ids) ? ids.map(String) : [];
    return (plugin.permissions ?? []).map((p) => p.id).filter((id) => wanted.includes(id));
  };
  const withGrants = (plugin: PluginInfo, ids: readonly string[], enabled: boolean): PluginInfo => ({
    ...plugin,
    status: enabled ? 'enabled' : 'disabled',
    enabled,
    permissions: (plugin.permissions ?? []).map((p) => ({ ...p, granted: ids.includes(p.id), new: false })),
  });

  return {
    plugins_list: () => installed,
    plugins_available: () => EXAMPLE_MANIFESTS.filter((m) => !installed.some((p) => p.id === m.id)).map((m) => stage(m.id)),
    plugin_review_bundled: ({ id }) => stage(String(id)),
    plugin_review: ({ path }) => {
      throw new Error(`Couldn't open “${String(path).split('/').pop()}”: the design preview can't read your files.`);
    },
    plugin_discard: ({ token }) => {
      staged.delete(String(token));
      return null;
    },
    plugin_install: ({ token, granted: ids }) => {
      const review = staged.get(String(token));
      if (!review) throw new Error('that review has expired; open the plugin again');
      staged.delete(String(token));
      return put({ ...withGrants(review.plugin, granted(review.plugin, ids), true), installedAt: now() });
    },
    plugin_set_permissions: ({ id, granted: ids, enabled }) => {
      const plugin = find(id);
      return put(withGrants(plugin, granted(plugin, ids), enabled === true));
    },
    plugin_set_enabled: ({ id, enabled }) => {
      const plugin = find(id);
      if (plugin.status === 'review') throw new Error("review this plugin's permissions first");
      return put({ ...plugin, enabled: enabled === true, status: enabled === true ? 'enabled' : 'disabled' });
    },
    plugin_uninstall: ({ id }) => {
      find(id);
      installed = installed.filter((p) => p.id !== id);
      stores.delete(String(id));
      return null;
    },
    plugin_call: ({ id, method, params }) => {
      const plugin = find(id);
      const p = (params ?? {}) as Record<string, unknown>;
      const store = storeOf(plugin.id);
      switch (method) {
        case 'storage.get':
          return store.has(String(p.key)) ? store.get(String(p.key)) : null;
        case 'storage.set':
          store.set(String(p.key), p.value ?? null);
          return true;
        case 'storage.delete':
          store.delete(String(p.key));
          return true;
        case 'storage.keys':
          return [...store.keys()].sort();
        case 'notify': {
          const stored: Notification = {
            id: nextNotification++,
            title: String(p.title ?? ''),
            body: String(p.body ?? ''),
            level: 'info',
            source: `plugin:${plugin.name}`,
            createdAt: now(),
            read: false,
          };
          return stored;
        }
        default:
          throw new Error(`unknown plugin request \u201c${String(method)}\u201d`);
      }
    },
  };
}
