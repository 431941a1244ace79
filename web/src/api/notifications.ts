// The stored notifications.

import { callCommand } from '../lib/bridge';

export type NotificationLevel = 'info' | 'success' | 'warning' | 'error';

/** A stored notification. */
export interface Notification {
  id: number;
  title: string;
  body: string;
  level: NotificationLevel;
  source: string;
  createdAt: number;
  read: boolean;
}

export const notificationsCommands = {
  notificationsList: (limit = 100) => callCommand<Notification[]>('notifications_list', { limit }),
  notificationAdd: (title: string, body: string, level: NotificationLevel, source: string) =>
    callCommand<Notification>('notification_add', { title, body, level, source }),
  /** Marks one notification read, or every one when `id` is null. */
  notificationsMarkRead: (id: number | null) => callCommand<null>('notifications_mark_read', { id }),
  notificationsClear: () => callCommand<null>('notifications_clear'),
};
