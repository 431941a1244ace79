// What the user can open from the dock, the launcher, the desktop icons and
// the Settings item list: the desktop's own apps, then the panels of the
// plugins that are on. Also the services that open a terminal request and
// a plugin panel.

import { computed } from '@preact/signals';
import type { PluginInfo, PluginPanel } from '../api/plugins';
import type { AppManifest } from '../apps/manifest';
import type { Json } from '../lib/host';
import { pluginIsOn, pluginStore, type PluginStore } from './plugins';
import { appOrder, appRegistry } from './registry';
import { pluginKey, windowStore, type WindowStore } from './windows/store';

export interface LaunchableItem {
  /** The app id, or "plugin.{pluginId}.{panelId}". */
  readonly key: string;
  readonly title: string;
  readonly subtitle: string;
  /** The app, for an app's item. */
  readonly app?: AppManifest;
  /** The plugin, for a plugin panel's item. */
  readonly plugin?: PluginInfo;
  /** Restores, focuses or creates the item's window. */
  open(): void;
}

/** A plugin window's title: the panel's, after the plugin's name when the plugin has several panels. */
export function pluginPanelTitle(plugin: PluginInfo, panel: PluginPanel): string {
  return plugin.panels.length > 1 ? `${plugin.name}: ${panel.title}` : panel.title;
}

/** A plugin's line under its title: its description, or "{name} plugin". */
export function pluginSubtitle(plugin: PluginInfo): string {
  return plugin.description ? plugin.description : `${plugin.name} plugin`;
}

/** The request's nonce: the current milliseconds, "-" and a random number, so every request is new. */
export function requestNonce(): string {
  return `${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

/** Opens the Terminal window with a request (for example a terminal application to run). */
export function openTerminal(request: Record<string, unknown>, store: WindowStore = windowStore): string | undefined {
  return store.open('terminal', { request: { ...request, nonce: requestNonce() } });
}

/**
 * Opens a panel of a loaded plugin that is on: the named panel, or its
 * first panel when none is named. Returns the window id, or nothing.
 */
export function openPluginPanel(
  pluginId: string,
  panelId?: string | null,
  context?: Json,
  { plugins = pluginStore, store = windowStore }: { plugins?: PluginStore; store?: WindowStore } = {},
): string | undefined {
  const plugin = plugins.find(pluginId);
  if (!plugin || !pluginIsOn(plugin)) return undefined;
  const panel = panelId ? plugin.panels.find((p) => p.id === panelId) : plugin.panels[0];
  if (!panel) return undefined;
  return store.openPlugin({
    pluginId,
    panelId: panel.id,
    title: pluginPanelTitle(plugin, panel),
    width: panel.width,
    height: panel.height,
    context: context ?? null,
  });
}

export interface LaunchableSources {
  openApp: (appId: string) => void;
  openPanel: (pluginId: string, panelId: string) => void;
}

/** The items, in order: every app of the registry, then every panel of every plugin that is on. */
export function buildLaunchableItems(
  apps: readonly AppManifest[],
  plugins: readonly PluginInfo[],
  { openApp, openPanel }: LaunchableSources,
): LaunchableItem[] {
  const items: LaunchableItem[] = apps.map((app) => ({
    key: app.id,
    title: app.title,
    subtitle: app.subtitle,
    app,
    open: () => openApp(app.id),
  }));
  for (const plugin of plugins) {
    if (!pluginIsOn(plugin)) continue;
    for (const panel of plugin.panels) {
      items.push({
        key: pluginKey(plugin.id, panel.id),
        title: pluginPanelTitle(plugin, panel),
        subtitle: pluginSubtitle(plugin),
        plugin,
        open: () => openPanel(plugin.id, panel.id),
      });
    }
  }
  return items;
}

/** The launchable items of this page, anew whenever the plugin list changes. */
export const launchableItems = computed(() =>
  buildLaunchableItems(
    appOrder.map((id) => appRegistry.get(id)!),
    pluginStore.plugins.value,
    {
      openApp: (appId) => void windowStore.open(appId),
      openPanel: (pluginId, panelId) => void openPluginPanel(pluginId, panelId),
    },
  ),
);
