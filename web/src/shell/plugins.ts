// The plugin list store: the installed plugins as `plugins_list` gives
// them. A failed load is kept as the store's error text; it never fails the
// desktop's start.

import { batch, signal } from '@preact/signals';
import { pluginsCommands, type PluginInfo } from '../api/plugins';
import { errorText } from '../lib/bridge';

/** Whether a plugin counts as on: enabled, with the status "enabled". */
export function pluginIsOn(plugin: PluginInfo): boolean {
  return plugin.enabled === true && plugin.status === 'enabled';
}

export class PluginStore {
  readonly plugins = signal<readonly PluginInfo[]>([]);
  readonly loaded = signal(false);
  /** The text of the last failed load, or null. */
  readonly error = signal<string | null>(null);

  constructor(private readonly list: () => Promise<PluginInfo[]> = pluginsCommands.list) {}

  /** Loads the list; never rejects. */
  async load(): Promise<void> {
    try {
      const plugins = await this.list();
      batch(() => {
        this.plugins.value = Array.isArray(plugins) ? plugins : [];
        this.loaded.value = true;
        this.error.value = null;
      });
    } catch (failure) {
      this.error.value = errorText(failure);
    }
  }

  /** Puts a plugin's new record in place of its old one, or at the end when it is new. */
  put(plugin: PluginInfo): void {
    const list = this.plugins.peek();
    this.plugins.value = list.some((p) => p.id === plugin.id) ? list.map((p) => (p.id === plugin.id ? plugin : p)) : [...list, plugin];
  }

  remove(id: string): void {
    this.plugins.value = this.plugins.peek().filter((plugin) => plugin.id !== id);
  }

  find(id: string): PluginInfo | undefined {
    return this.plugins.peek().find((plugin) => plugin.id === id);
  }
}

/** The store of this page. */
export const pluginStore = new PluginStore();
