// The plugin host: runs plugin pages in sandboxed frames and answers their
// messages. A call is always made in the name of the frame that posted it
// (its record's plugin id, never anything the message says); the window
// methods are answered here, every other method by `plugin_call`. It also
// pushes the theme, launch contexts and storage changes into the frames and
// runs plugin tools for Claude in background pages.

import { signal } from '@preact/signals';
import { pluginsCommands, type PluginInfo } from '../api/plugins';
import { errorText } from '../lib/bridge';
import type { Json } from '../lib/host';
import { lastAppliedTheme, onThemeApplied, applyTheme, defaultTheme, type AppliedTheme, type Rgb } from '../shell/theme/engine';
import { pluginIsOn, pluginStore, type PluginStore } from '../shell/plugins';
import { openPluginPanel } from '../shell/launchable';
import { notificationStore } from '../shell/notifications';
import { windowStore, type WindowStore } from '../shell/windows/store';
import type { Notification } from '../api/notifications';

/** The permissions policy of every plugin frame. */
export const PLUGIN_FRAME_ALLOW =
  "camera 'none'; microphone 'none'; geolocation 'none'; clipboard-read 'none'; clipboard-write 'none'; " +
  "display-capture 'none'; fullscreen 'none'; payment 'none'; usb 'none'; serial 'none'; hid 'none'; bluetooth 'none'";

export const OPEN_PANEL_LIMIT = 5;
export const OPEN_PANEL_WINDOW_MS = 10_000;
export const CONTEXT_LIMIT = 262_144;
export const START_TIME_MS = 15_000;
export const ANSWER_TIME_MS = 55_000;
export const ANSWER_LIMIT = 1_000_000;
export const ERROR_TEXT_LIMIT = 2_000;
export const TITLE_LIMIT = 80;

export const hostTexts = {
  tooManyWindows: 'Too many windows opened at once.',
  contextTooLarge: 'The context is too large (256 KB at most).',
  noPanel: (panel: string) => `This plugin has no panel \u201c${panel}\u201d.`,
  turnedOff: 'That plugin is turned off.',
  noBackground: 'That plugin has no background page to run tools in.',
  notStarted: (name: string) => `${name} didn't start in time.`,
  noAnswer: (name: string) => `${name} didn't answer within 55 seconds.`,
  stopped: 'The plugin was turned off before it answered.',
  answerTooLarge: "The plugin's answer was too large.",
  reportedError: 'The plugin reported an error.',
};

/** What a plugin tool yields for Claude. */
export type PluginToolAnswer = { ok: true; result: Json } | { ok: false; error: string };

/** One live plugin frame. */
export interface PluginFrameRecord {
  el: HTMLIFrameElement;
  ready: boolean;
  pluginId: string;
  kind: 'panel' | 'background';
  winId?: string;
  launch: Json;
}

/** The theme as the frames receive it. */
export interface PluginThemePayload {
  mode: string;
  name: string;
  vars: Record<string, string>;
}

function hex([r, g, b]: Rgb): string {
  return `#${[r, g, b].map((c) => Math.round(c).toString(16).padStart(2, '0')).join('')}`;
}

/** The ten properties a frame's style sheet takes from the applied theme. */
export function pluginThemePayload(applied: AppliedTheme): PluginThemePayload {
  const light = applied.theme.mode === 'light';
  return {
    mode: applied.theme.mode,
    name: applied.theme.name,
    vars: {
      '--quib-bg': hex(applied.window),
      '--quib-surface': light ? 'rgba(0, 0, 0, 0.035)' : 'rgba(255, 255, 255, 0.04)',
      '--quib-surface-strong': light ? 'rgba(0, 0, 0, 0.07)' : 'rgba(255, 255, 255, 0.08)',
      '--quib-border': light ? 'rgba(0, 0, 0, 0.12)' : 'rgba(255, 255, 255, 0.09)',
      '--quib-text': hex(applied.text),
      '--quib-muted': hex(applied.muted),
      '--quib-accent': hex(applied.accent),
      '--quib-accent-soft': hex(applied.soft),
      '--quib-on-accent': hex(applied.onAccent),
      '--quib-danger': light ? '#be123c' : '#f87171',
    },
  };
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A window title from a plugin: control characters as spaces, trimmed, at most 80 characters. */
export function pluginWindowTitle(title: string, plugin: PluginInfo | undefined): string {
  const cleaned = Array.from(title.replace(/[\u0000-\u001f]/g, ' ').trim())
    .slice(0, TITLE_LIMIT)
    .join('');
  return cleaned || plugin?.name || 'Plugin';
}

export interface PluginHostOptions {
  plugins?: PluginStore;
  windows?: WindowStore;
  call?: (id: string, method: string, params: Json) => Promise<unknown>;
  openPanel?: (pluginId: string, panelId?: string, context?: Json) => string | undefined;
  notify?: (record: Notification) => void;
  /** Where the host listens for the frames' messages. */
  target?: Pick<Window, 'addEventListener'>;
}

export class PluginHost {
  readonly frames = new Set<PluginFrameRecord>();
  /** The plugins whose background page must run. */
  readonly wanted = signal<readonly string[]>([]);
  private readonly waiters = new Map<string, ((frame: PluginFrameRecord) => void)[]>();
  private readonly pending = new Map<string, { pluginId: string; done: (answer: PluginToolAnswer) => void }>();
  private readonly openTimes = new Map<string, number[]>();
  private toolCounter = 0;
  private installed = false;
  private readonly plugins: PluginStore;
  private readonly windows: WindowStore;
  private readonly call: (id: string, method: string, params: Json) => Promise<unknown>;
  private readonly openPanel: (pluginId: string, panelId?: string, context?: Json) => string | undefined;
  private readonly notify: (record: Notification) => void;
  private readonly target: Pick<Window, 'addEventListener'> | undefined;

  constructor(options: PluginHostOptions = {}) {
    this.plugins = options.plugins ?? pluginStore;
    this.windows = options.windows ?? windowStore;
    this.call = options.call ?? ((id, method, params) => pluginsCommands.call(id, method, params));
    this.openPanel =
      options.openPanel ??
      ((pluginId, panelId, context) => openPluginPanel(pluginId, panelId, context, { plugins: this.plugins, store: this.windows }));
    this.notify = options.notify ?? ((record) => notificationStore.ingest(record));
    this.target = options.target;
  }

  /** Listens for the frames' messages and follows the theme; once. */
  install(): void {
    if (this.installed) return;
    this.installed = true;
    const target = this.target ?? (typeof window === 'undefined' ? undefined : window);
    target?.addEventListener('message', (event) => this.handleMessage(event as MessageEvent));
    onThemeApplied((applied) => {
      const theme = pluginThemePayload(applied);
      for (const frame of this.frames) if (frame.ready) this.post(frame, { kind: 'theme', theme });
    });
  }

  want(pluginId: string): void {
    if (!this.wanted.peek().includes(pluginId)) this.wanted.value = [...this.wanted.peek(), pluginId];
  }

  drop(pluginId: string): void {
    this.wanted.value = this.wanted.peek().filter((id) => id !== pluginId);
  }

  /** Closes the plugin's windows and stops its background page. */
  stopPluginPages(pluginId: string): void {
    this.windows.closePluginWindows(pluginId);
    this.drop(pluginId);
  }

  register(frame: PluginFrameRecord): void {
    this.install();
    this.frames.add(frame);
  }

  unregister(frame: PluginFrameRecord): void {
    if (!this.frames.delete(frame)) return;
    if (frame.kind !== 'background') return;
    for (const [callId, call] of [...this.pending]) {
      if (call.pluginId !== frame.pluginId) continue;
      this.pending.delete(callId);
      call.done({ ok: false, error: hostTexts.stopped });
    }
  }

  /** A panel was opened again: its new launch context goes to the page. */
  relaunch(frame: PluginFrameRecord, context: Json): void {
    frame.launch = context;
    if (frame.ready) this.post(frame, { kind: 'launch', context });
  }

  private post(frame: PluginFrameRecord, message: Record<string, unknown>): void {
    frame.el.contentWindow?.postMessage({ ...message, quibos: 1 }, '*');
  }

  private themePayload(): PluginThemePayload {
    return pluginThemePayload(lastAppliedTheme() ?? applyTheme(defaultTheme));
  }

  handleMessage(event: MessageEvent): void {
    let frame: PluginFrameRecord | undefined;
    for (const candidate of this.frames) {
      if (candidate.el.contentWindow !== null && candidate.el.contentWindow === event.source) frame = candidate;
    }
    if (!frame || event.origin !== 'null') return;
    const data: unknown = event.data;
    if (!isPlainObject(data) || data.quibos !== 1) return;
    switch (data.kind) {
      case 'ready':
        this.ready(frame);
        return;
      case 'call':
        if (typeof data.id !== 'number' || typeof data.method !== 'string') return;
        void this.handleCall(frame, data.id, data.method, isPlainObject(data.params) ? data.params : {});
        return;
      case 'toolResult':
        this.toolResult(frame, data);
        return;
      default:
        return;
    }
  }

  private ready(frame: PluginFrameRecord): void {
    frame.ready = true;
    this.post(frame, { kind: 'theme', theme: this.themePayload() });
    if (frame.kind === 'panel') {
      this.post(frame, { kind: 'launch', context: frame.launch });
      return;
    }
    const waiting = this.waiters.get(frame.pluginId) ?? [];
    this.waiters.delete(frame.pluginId);
    for (const waiter of waiting) waiter(frame);
  }

  private toolResult(frame: PluginFrameRecord, data: Record<string, unknown>): void {
    if (frame.kind !== 'background' || typeof data.callId !== 'string') return;
    const call = this.pending.get(data.callId);
    if (!call || call.pluginId !== frame.pluginId) return;
    this.pending.delete(data.callId);
    if (data.ok === true) {
      const result = (data.result === undefined ? null : data.result) as Json;
      let size = Infinity;
      try {
        size = JSON.stringify(result).length;
      } catch {
        size = Infinity;
      }
      call.done(size <= ANSWER_LIMIT ? { ok: true, result } : { ok: false, error: hostTexts.answerTooLarge });
      return;
    }
    const error = data.error === undefined || data.error === null ? hostTexts.reportedError : String(data.error);
    call.done({ ok: false, error: error.slice(0, ERROR_TEXT_LIMIT) });
  }

  private reply(frame: PluginFrameRecord, id: number, answer: { ok: true; result: unknown } | { ok: false; error: string }): void {
    if (answer.ok) this.post(frame, { kind: 'reply', id, ok: true, result: answer.result ?? null, error: null });
    else this.post(frame, { kind: 'reply', id, ok: false, result: null, error: answer.error });
  }

  private async handleCall(frame: PluginFrameRecord, id: number, method: string, params: Record<string, unknown>): Promise<void> {
    const plugin = this.plugins.find(frame.pluginId);
    switch (method) {
      case 'ui.openPanel':
        this.reply(frame, id, this.openPanelCall(frame, params));
        return;
      case 'ui.close':
        if (frame.kind === 'panel' && frame.winId) void this.windows.requestClose(frame.winId);
        this.reply(frame, id, { ok: true, result: null });
        return;
      case 'ui.setTitle':
        if (frame.kind === 'panel' && frame.winId) {
          this.windows.update(frame.winId, { title: pluginWindowTitle(String(params.title), plugin) });
        }
        this.reply(frame, id, { ok: true, result: null });
        return;
      default:
        break;
    }
    let result: unknown;
    try {
      result = await this.call(frame.pluginId, method, params as Json);
    } catch (failure) {
      this.reply(frame, id, { ok: false, error: errorText(failure) });
      return;
    }
    if (method === 'notify') {
      if (isPlainObject(result) && typeof result.id === 'number') this.notify(result as unknown as Notification);
      this.reply(frame, id, { ok: true, result: null });
      return;
    }
    this.reply(frame, id, { ok: true, result: result ?? null });
    if ((method === 'storage.set' || method === 'storage.delete') && typeof params.key === 'string') {
      for (const other of this.frames) {
        if (other !== frame && other.ready && other.pluginId === frame.pluginId) {
          this.post(other, { kind: 'storageChanged', key: params.key });
        }
      }
    }
  }

  private openPanelCall(frame: PluginFrameRecord, params: Record<string, unknown>): { ok: true; result: null } | { ok: false; error: string } {
    const now = Date.now();
    const times = (this.openTimes.get(frame.pluginId) ?? []).filter((t) => now - t < OPEN_PANEL_WINDOW_MS);
    if (times.length >= OPEN_PANEL_LIMIT) {
      this.openTimes.set(frame.pluginId, times);
      return { ok: false, error: hostTexts.tooManyWindows };
    }
    times.push(now);
    this.openTimes.set(frame.pluginId, times);
    const hasContext = 'context' in params && params.context !== undefined && params.context !== null;
    if (hasContext) {
      let size = Infinity;
      try {
        size = JSON.stringify(params.context).length;
      } catch {
        size = Infinity;
      }
      if (!(size <= CONTEXT_LIMIT)) return { ok: false, error: hostTexts.contextTooLarge };
    }
    const panel = typeof params.panel === 'string' ? params.panel : undefined;
    const opened = this.openPanel(frame.pluginId, panel, hasContext ? ({ context: params.context } as Json) : undefined);
    if (opened === undefined) return { ok: false, error: hostTexts.noPanel(panel ?? '') };
    return { ok: true, result: null };
  }

  /** Runs a tool of a plugin in its background page; never rejects. */
  async runPluginTool(pluginId: string, tool: string, input: Json): Promise<PluginToolAnswer> {
    this.install();
    const plugin = this.plugins.find(pluginId);
    if (!plugin || !pluginIsOn(plugin)) return { ok: false, error: hostTexts.turnedOff };
    if (!plugin.hasBackground || !plugin.background) return { ok: false, error: hostTexts.noBackground };
    this.want(pluginId);
    const frame = await this.readyBackground(pluginId);
    if (!frame) return { ok: false, error: hostTexts.notStarted(plugin.name) };
    const callId = `t${++this.toolCounter}`;
    return new Promise<PluginToolAnswer>((resolve) => {
      const timer = setTimeout(() => {
        if (!this.pending.delete(callId)) return;
        resolve({ ok: false, error: hostTexts.noAnswer(plugin.name) });
      }, ANSWER_TIME_MS);
      this.pending.set(callId, {
        pluginId,
        done: (answer) => {
          clearTimeout(timer);
          resolve(answer);
        },
      });
      this.post(frame, { kind: 'tool', callId, name: tool, input: input ?? {} });
    });
  }

  private readyBackground(pluginId: string): Promise<PluginFrameRecord | undefined> {
    for (const frame of this.frames) {
      if (frame.kind === 'background' && frame.pluginId === pluginId && frame.ready) return Promise.resolve(frame);
    }
    return new Promise((resolve) => {
      const waiter = (frame: PluginFrameRecord) => {
        clearTimeout(timer);
        resolve(frame);
      };
      const timer = setTimeout(() => {
        const list = (this.waiters.get(pluginId) ?? []).filter((w) => w !== waiter);
        if (list.length) this.waiters.set(pluginId, list);
        else this.waiters.delete(pluginId);
        resolve(undefined);
      }, START_TIME_MS);
      this.waiters.set(pluginId, [...(this.waiters.get(pluginId) ?? []), waiter]);
    });
  }
}

/** The host of this page. */
export const pluginHost = new PluginHost();
