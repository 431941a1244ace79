// The design preview's stand-in for the program: the same host interface as
// the program's web-view layer, answered in the page from sample data.

import type { ChannelRef, HostBridge } from '../src/lib/host';
import type { DriveEvent, DriveState, Notification, ShutdownReply } from '../src/api';
import type { Json } from '../src/lib/host';
import { parsePreviewParams, type PreviewParams } from './params';
import {
  SAMPLE_ELSEWHERE,
  sampleActionLog,
  sampleApps,
  sampleBoot,
  sampleLive,
  sampleLogLines,
  sampleNotifications,
  sampleSystemInfo,
  sampleUsage,
} from './sample';

/** How long every answer of the preview takes. */
export const PREVIEW_DELAY_MS = 60;
/** Where the preview keeps its settings in the browser. */
export const PREVIEW_SETTINGS_KEY = 'quibos.preview.settings';
/** How long each drive state lasts with `drive=cycle`. */
export const DRIVE_CYCLE_MS = 8000;

export const previewTexts = {
  noHandler: (name: string) => `Design preview: no handler for ${name}`,
  appLaunch: 'Design preview: applications of this computer can only be started in the real QuibOS.',
  openFolder: "Design preview: opening a folder in this computer's file manager needs the real QuibOS.",
  restartElsewhere: 'Design preview: restarting from another drive needs the real QuibOS.',
  missingReason: 'The drive was unplugged.',
  shutdown: 'Everything is saved to your drive.',
};

/** The browser storage the preview keeps its settings in; a plain map where there is none. */
export interface PreviewStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function memoryStorage(): PreviewStorage {
  const items = new Map<string, string>();
  return { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value) };
}

function browserStorage(): PreviewStorage {
  try {
    if (typeof localStorage !== 'undefined') return localStorage;
  } catch {
    // Storage refused (a sandboxed page): keep the settings in memory.
  }
  return memoryStorage();
}

export interface PreviewOptions {
  params?: PreviewParams;
  storage?: PreviewStorage;
  now?: () => number;
}

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

class PreviewHost implements HostBridge {
  private readonly params: PreviewParams;
  private readonly storage: PreviewStorage;
  private readonly now: () => number;
  private readonly channels = new Map<number, (payload: unknown) => void>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly handlers: Record<string, Handler>;
  private nextChannel = 1;
  private liveTick = 0;
  private maximized = false;
  private drive: DriveState = { state: 'connected' };
  private notifications: Notification[];

  readonly window = {
    label: 'main',
    isMaximized: () => this.answer(() => this.maximized),
    toggleMaximize: () =>
      this.answer(() => {
        this.maximized = !this.maximized;
      }),
  };

  constructor(options: PreviewOptions) {
    this.params = options.params ?? parsePreviewParams(typeof location === 'undefined' ? '' : location.search);
    this.storage = options.storage ?? browserStorage();
    this.now = options.now ?? (() => Math.floor(Date.now() / 1000));
    this.notifications = sampleNotifications(this.now());
    this.startDrive();
    this.handlers = this.makeHandlers();
  }

  invoke(name: string, args: object): Promise<unknown> {
    const handler = Object.prototype.hasOwnProperty.call(this.handlers, name) ? this.handlers[name] : undefined;
    return this.answer(() => {
      if (!handler) throw new Error(previewTexts.noHandler(name));
      return handler(args as Args);
    });
  }

  channel(onMessage: (payload: unknown) => void): ChannelRef {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return Object.freeze({ __channel__: id });
  }

  listen(event: string, callback: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(callback);
    return () => void set.delete(callback);
  }

  ready(): void {}

  /** Sends a message on a channel that a command received. */
  send(channel: unknown, payload: unknown): void {
    const id = (channel as Partial<ChannelRef> | null)?.__channel__;
    if (typeof id === 'number') this.channels.get(id)?.(payload);
  }

  /** Sends a window event to every listener of the page. */
  emit(event: string, payload: unknown): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(payload);
  }

  private answer<T>(work: () => T): Promise<T> {
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          resolve(work());
        } catch (failure) {
          reject(failure instanceof Error ? failure : new Error(String(failure)));
        }
      }, PREVIEW_DELAY_MS);
    });
  }

  private storedSettings(): Record<string, Json> {
    try {
      const parsed: unknown = JSON.parse(this.storage.getItem(PREVIEW_SETTINGS_KEY) ?? '{}');
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, Json>) : {};
    } catch {
      return {};
    }
  }

  private startDrive(): void {
    const since = this.now();
    const missing: DriveState = { state: 'missing', since, reason: previewTexts.missingReason };
    if (this.params.drive === 'missing') this.drive = missing;
    if (this.params.drive === 'elsewhere') this.drive = { state: 'elsewhere', since, path: SAMPLE_ELSEWHERE };
    if (this.params.drive !== 'cycle' || typeof setInterval === 'undefined') return;
    const cycle: DriveEvent[] = [
      { status: missing, integrity: null, error: null },
      { status: { state: 'elsewhere', since, path: SAMPLE_ELSEWHERE }, integrity: null, error: null },
      { status: { state: 'connected' }, integrity: 'ok', error: null },
    ];
    let step = 0;
    setInterval(() => {
      const event = cycle[step % cycle.length]!;
      step += 1;
      this.drive = event.status;
      this.emit('drive', event);
    }, DRIVE_CYCLE_MS);
  }

  private makeHandlers(): Record<string, Handler> {
    const lowres = this.params.lowres;
    return {
      boot_status: () => ({ ok: true, error: null, report: sampleBoot }),
      system_info: () => sampleSystemInfo(lowres),
      live_stats: () => sampleLive(this.liveTick++, lowres),
      busy_status: () => ({ terminals: 0, fileJobs: 0 }),
      drive_status: () => this.drive,
      drive_restart_elsewhere: () => {
        throw new Error(previewTexts.restartElsewhere);
      },
      settings_get_all: () => ({ ...this.storedSettings(), ...this.params.settings }),
      settings_set: ({ key, value }) => {
        const stored = this.storedSettings();
        stored[String(key)] = (value ?? null) as Json;
        this.storage.setItem(PREVIEW_SETTINGS_KEY, JSON.stringify(stored));
        return null;
      },
      set_interface_scale: () => null,
      notifications_list: ({ limit }) => this.notifications.slice(0, Number(limit)),
      notification_add: ({ title, body, level, source }) => {
        const stored: Notification = {
          id: Math.max(0, ...this.notifications.map((n) => n.id)) + 1,
          title: String(title),
          body: String(body),
          level: level as Notification['level'],
          source: String(source),
          createdAt: this.now(),
          read: false,
        };
        this.notifications.unshift(stored);
        return stored;
      },
      notifications_mark_read: ({ id }) => {
        for (const n of this.notifications) if (id === null || id === undefined || n.id === id) n.read = true;
        return null;
      },
      notifications_clear: () => {
        this.notifications = [];
        return null;
      },
      action_log: ({ limit }) => sampleActionLog(this.now()).slice(0, Number(limit)),
      action_log_clear: () => null,
      portable_usage: () => sampleUsage,
      open_portable_folder: () => {
        throw new Error(previewTexts.openFolder);
      },
      logs_tail: ({ lines }) => sampleLogLines.slice(Math.max(0, sampleLogLines.length - Number(lines))),
      apps_list: () => sampleApps,
      app_icon: () => null,
      app_launch: () => {
        throw new Error(previewTexts.appLaunch);
      },
      apps_running: () => [],
      shutdown: (): ShutdownReply => ({ ejectScheduled: false, message: previewTexts.shutdown }),
      exit_app: () => null,
      terminal_close_all: () => 0,
      themes_list: () => [],
      plugins_list: () => [],
      backup_auto_check: () => null,
    };
  }
}

let shared: PreviewHost | undefined;

/** The preview host of this page, made on first use. */
export function previewHost(): PreviewHost {
  shared ??= new PreviewHost({});
  return shared;
}

/** A separate preview host, for tests. */
export function createPreviewHost(options: PreviewOptions = {}): PreviewHost {
  return new PreviewHost(options);
}
