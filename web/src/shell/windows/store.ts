// The window store: every window of the desktop, which one has the focus,
// and the stacking numbers; plus the close guards the pages register.

import { batch, signal, untracked } from '@preact/signals';
import type { Size } from '../../apps/manifest';
import type { Json } from '../../lib/host';
import { appRegistry } from '../registry';
import { settingsStore, type SettingsStore } from '../settings';
import { placeWindow, workArea, type Bounds } from './geometry';
import { windowSettingKey } from './keys';

/** The app id of every plugin panel window. */
export const PLUGIN_APP_ID = 'plugin';

export type WindowProps = Readonly<Record<string, unknown>>;

export interface WindowRecord extends Bounds {
  /** Unique in the page: the app id, "-" and a counter; "plugin-" and the counter for plugin panels. */
  readonly id: string;
  /** An app id of the registry, or "plugin". */
  readonly appId: string;
  /** What makes a window unique: the app id, or "plugin.{pluginId}.{panelId}". */
  readonly key: string;
  /** Plugin windows only: the panel's title. */
  readonly title?: string;
  /** Stacking number; higher is in front. */
  readonly z: number;
  readonly minimized: boolean;
  readonly maximized: boolean;
  /** What the window hands its page. */
  readonly props: WindowProps;
}

/** What `update` may change. */
export type WindowFields = Partial<Omit<WindowRecord, 'id' | 'appId' | 'key'>>;

/** Asked before a window closes; answers whether it may. */
export type CloseGuard = () => Promise<boolean>;

export interface PluginWindowRequest {
  pluginId: string;
  panelId: string;
  title?: string;
  width?: number | null;
  height?: number | null;
  context?: Json;
}

/** The size a new plugin window asks for, before placement. */
export function pluginWindowSize(width: number | null | undefined, height: number | null | undefined): Size {
  const given = (value: number | null | undefined, fallback: number) =>
    typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  return {
    width: Math.max(320, Math.min(1600, given(width, 720))),
    height: Math.max(240, Math.min(1200, given(height, 520))),
  };
}

/** The key of a plugin panel's window and launchable item. */
export function pluginKey(pluginId: string, panelId: string): string {
  return `plugin.${pluginId}.${panelId}`;
}

export interface WindowStoreOptions {
  /** The default size of an app's new window; unknown apps open nothing. */
  defaultSize?: (appId: string) => Size | undefined;
  settings?: SettingsStore;
  /** The desktop area new windows are placed in. */
  area?: () => Size;
}

function frontmost(windows: readonly WindowRecord[]): string | null {
  let best: WindowRecord | null = null;
  for (const w of windows) if (!w.minimized && (!best || w.z > best.z)) best = w;
  return best?.id ?? null;
}

export class WindowStore {
  /** Every window, in creation order. */
  readonly windows = signal<readonly WindowRecord[]>([]);
  readonly focusedId = signal<string | null>(null);
  /** The highest stacking number handed out. */
  readonly zTop = signal(10);
  /** At most one close guard per window id; changing it redraws nothing. */
  readonly closeGuards = new Map<string, CloseGuard>();

  private counter = 0;
  private launches = 0;
  private readonly defaultSize: (appId: string) => Size | undefined;
  private readonly settings: SettingsStore;
  private readonly area: () => Size;

  constructor(options: WindowStoreOptions = {}) {
    this.defaultSize = options.defaultSize ?? ((appId) => appRegistry.get(appId)?.defaultSize);
    this.settings = options.settings ?? settingsStore;
    this.area = options.area ?? (() => workArea());
  }

  get(id: string): WindowRecord | undefined {
    return this.windows.peek().find((w) => w.id === id);
  }

  byKey(key: string): WindowRecord | undefined {
    return this.windows.peek().find((w) => w.key === key);
  }

  /**
   * Opens an app: its window when it has one (restored, given the new
   * props, focused), else a new window, placed and focused. Returns the
   * window's id; an app the registry does not know opens nothing.
   */
  open(appId: string, props: WindowProps = {}): string | undefined {
    const existing = this.byKey(appId);
    if (existing) return this.reopen(existing, props);
    const size = this.defaultSize(appId);
    if (!size) return undefined;
    return this.create(appId, appId, size, props);
  }

  /** Opens a plugin panel's window, as `open` does for an app. Returns the window id. */
  openPlugin(request: PluginWindowRequest): string {
    const key = pluginKey(request.pluginId, request.panelId);
    const props: WindowProps = {
      pluginId: request.pluginId,
      panelId: request.panelId,
      context: request.context ?? null,
      launch: ++this.launches,
    };
    const existing = this.byKey(key);
    if (existing) return this.reopen(existing, props);
    return this.create(PLUGIN_APP_ID, key, pluginWindowSize(request.width, request.height), props, request.title);
  }

  focus(id: string): void {
    if (!this.get(id)) return;
    batch(() => {
      const z = this.zTop.peek() + 1;
      this.zTop.value = z;
      this.patch(id, { z, minimized: false });
      this.focusedId.value = id;
    });
  }

  minimize(id: string): void {
    batch(() => {
      this.patch(id, { minimized: true });
      this.focusedId.value = frontmost(this.windows.peek());
    });
  }

  toggleMaximize(id: string): void {
    const w = this.get(id);
    if (w) this.patch(id, { maximized: !w.maximized });
  }

  update(id: string, fields: WindowFields): void {
    this.patch(id, fields);
  }

  /** Removes the window (and its guard); the frontmost window left takes the focus if it had it. */
  close(id: string): void {
    this.closeGuards.delete(id);
    const windows = this.windows.peek();
    if (!windows.some((w) => w.id === id)) return;
    batch(() => {
      const left = windows.filter((w) => w.id !== id);
      this.windows.value = left;
      if (this.focusedId.peek() === id) this.focusedId.value = frontmost(left);
    });
  }

  /** Closes the window once its close guard, if any, agrees; a guard that rejects refuses. */
  async requestClose(id: string): Promise<void> {
    const guard = this.closeGuards.get(id);
    if (guard) {
      this.focus(id);
      let allowed = false;
      try {
        allowed = (await guard()) === true;
      } catch {
        allowed = false;
      }
      if (!allowed) return;
    }
    this.close(id);
  }

  /** Saves the window's bounds as `window.{key}`, unless it is maximised. */
  persistBounds(id: string): void {
    const w = this.get(id);
    if (!w || w.maximized) return;
    void this.settings.set(windowSettingKey(w.key), { x: w.x, y: w.y, w: w.w, h: w.h });
  }

  setCloseGuard(id: string, guard: CloseGuard | null | undefined): void {
    if (guard) this.closeGuards.set(id, guard);
    else this.closeGuards.delete(id);
  }

  /** Closes every window of a plugin (turned off or removed). */
  closePluginWindows(pluginId: string): void {
    for (const w of this.windows.peek()) {
      if (w.appId === PLUGIN_APP_ID && w.props.pluginId === pluginId) this.close(w.id);
    }
  }

  private reopen(existing: WindowRecord, props: WindowProps): string {
    batch(() => {
      this.patch(existing.id, { minimized: false, props: { ...existing.props, ...props } });
      this.focus(existing.id);
    });
    return existing.id;
  }

  private create(appId: string, key: string, size: Size, props: WindowProps, title?: string): string {
    const windows = this.windows.peek();
    const saved = untracked(() => this.settings.stored$(windowSettingKey(key)));
    const bounds = placeWindow(saved, size, windows.length, this.area());
    const id = appId === PLUGIN_APP_ID ? `plugin-${++this.counter}` : `${appId}-${++this.counter}`;
    batch(() => {
      const z = this.zTop.peek() + 1;
      this.zTop.value = z;
      const record: WindowRecord = {
        id,
        appId,
        key,
        ...(title !== undefined ? { title } : {}),
        ...bounds,
        z,
        minimized: false,
        maximized: false,
        props,
      };
      this.windows.value = [...windows, record];
      this.focusedId.value = id;
    });
    return id;
  }

  private patch(id: string, fields: WindowFields): void {
    const windows = this.windows.peek();
    const at = windows.findIndex((w) => w.id === id);
    if (at < 0) return;
    const next = windows.slice();
    next[at] = { ...windows[at]!, ...fields };
    this.windows.value = next;
  }
}

/** The window store of this page. */
export const windowStore = new WindowStore();
