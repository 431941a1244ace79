// The page's notifications: those stored on the drive that the page knows,
// newest first, and the ones shown as pop-ups. Every page reports outcomes
// to the user through `showNotification`.

import { signal } from '@preact/signals';
import { notificationsCommands, type Notification, type NotificationLevel } from '../api/notifications';
import { errorText } from '../lib/bridge';
import { timeout, type Disposable } from '../lib/disposables';
import { settingsStore, type SettingsStore } from './settings';

/** How many notifications the page keeps. */
export const ITEMS_KEPT = 200;
/** How many pop-ups show at once. */
export const TOASTS_SHOWN = 4;
/** How long a pop-up shows, in milliseconds: errors longer. */
export const TOAST_MS = 5200;
export const ERROR_TOAST_MS = 9000;
/** How long the open notification centre waits before it marks everything read. */
export const MARK_READ_MS = 1200;
/** How many stored notifications the page loads. */
export const LOAD_LIMIT = 100;

export interface NotificationStoreOptions {
  add?: typeof notificationsCommands.notificationAdd;
  list?: typeof notificationsCommands.notificationsList;
  markRead?: typeof notificationsCommands.notificationsMarkRead;
  clear?: typeof notificationsCommands.notificationsClear;
  settings?: SettingsStore;
  /** The current time in milliseconds. */
  now?: () => number;
}

export class NotificationStore {
  /** Newest first, at most 200. */
  readonly items = signal<readonly Notification[]>([]);
  /** Shown as pop-ups, oldest first, at most 4. */
  readonly toasts = signal<readonly Notification[]>([]);

  private readonly add: typeof notificationsCommands.notificationAdd;
  private readonly list: typeof notificationsCommands.notificationsList;
  private readonly markRead: typeof notificationsCommands.notificationsMarkRead;
  private readonly clearAll: typeof notificationsCommands.notificationsClear;
  private readonly settings: SettingsStore;
  private readonly now: () => number;

  constructor(options: NotificationStoreOptions = {}) {
    this.add = options.add ?? notificationsCommands.notificationAdd;
    this.list = options.list ?? notificationsCommands.notificationsList;
    this.markRead = options.markRead ?? notificationsCommands.notificationsMarkRead;
    this.clearAll = options.clear ?? notificationsCommands.notificationsClear;
    this.settings = options.settings ?? settingsStore;
    this.now = options.now ?? Date.now;
  }

  /**
   * Stores a notification and shows it. When it cannot be stored (the drive
   * is away) a local one is shown instead, with a negative id so it never
   * equals a stored one. Never rejects.
   */
  async push(title: string, body = '', level: NotificationLevel = 'info', source = 'quibos'): Promise<void> {
    let record: Notification;
    try {
      record = await this.add(title, body, level, source);
    } catch (failure) {
      const now = this.now();
      record = {
        id: -now,
        title,
        body: body === '' ? errorText(failure) : body,
        level,
        source,
        createdAt: Math.floor(now / 1000),
        read: false,
      };
    }
    this.ingest(record);
  }

  /** Puts a notification at the front of the list and, with pop-ups on, shows it for a while. */
  ingest(record: Notification): void {
    this.items.value = [record, ...this.items.peek().filter((item) => item.id !== record.id)].slice(0, ITEMS_KEPT);
    if (this.settings.read('notifications.toasts') !== true) return;
    this.toasts.value = [...this.toasts.peek(), record].slice(-TOASTS_SHOWN);
    timeout(
      () => {
        this.toasts.value = this.toasts.peek().filter((toast) => toast !== record);
      },
      record.level === 'error' ? ERROR_TOAST_MS : TOAST_MS,
    );
  }

  /** Replaces the list with the newest stored notifications; a failure rejects to the caller. */
  async load(): Promise<void> {
    this.items.value = await this.list(LOAD_LIMIT);
  }

  /** Takes a pop-up away; its timer later finds nothing to remove. */
  dismissToast(id: number): void {
    this.toasts.value = this.toasts.peek().filter((toast) => toast.id !== id);
  }

  /** Marks every notification read, on the drive first; a failure rejects and leaves the list as it was. */
  async markAllRead(): Promise<void> {
    await this.markRead(null);
    this.items.value = this.items.peek().map((item) => (item.read ? item : { ...item, read: true }));
  }

  /**
   * For the open notification centre: when any item is unread, marks every
   * one read 1200 ms later (a failure is ignored). Disposing it, when the
   * centre closes, cancels what has not run yet.
   */
  whileCentreOpen(): Disposable {
    if (!this.items.peek().some((item) => !item.read)) return { dispose() {} };
    return timeout(() => void this.markAllRead().catch(() => undefined), MARK_READ_MS);
  }

  /** Deletes every notification, on the drive first; a failure rejects and leaves the list as it was. */
  async clear(): Promise<void> {
    await this.clearAll();
    this.items.value = [];
  }
}

/** The store of this page. */
export const notificationStore = new NotificationStore();

/** Shows a notification; fire and forget. */
export function showNotification(title: string, body = '', level: NotificationLevel = 'info'): void {
  void notificationStore.push(title, body, level);
}
