import type { Notification } from '../../src/api';
import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { samplePlugins } from '../sample';

/** The plugin list, and the storage and notifications of plugin pages, kept in the page. */
export function pluginsHandlers({ now }: PreviewContext): Handlers {
  const stores = new Map<string, Map<string, unknown>>();
  const storeOf = (id: string) => {
    let store = stores.get(id);
    if (!store) stores.set(id, (store = new Map()));
    return store;
  };
  let nextNotification = 1000;
  return {
    plugins_list: () => samplePlugins,
    plugin_call: ({ id, method, params }) => {
      const plugin = samplePlugins.find((p) => p.id === id);
      if (!plugin) throw new Error(`Not found: plugin ${String(id)}`);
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
