import type { Notification } from '../../src/api';
import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { sampleNotifications } from '../sample';

export function notificationsHandlers({ now }: PreviewContext): Handlers {
  let notifications: Notification[] = sampleNotifications(now());
  return {
    notifications_list: ({ limit }) => notifications.slice(0, Number(limit)),
    notification_add: ({ title, body, level, source }) => {
      const stored: Notification = {
        id: Math.max(0, ...notifications.map((n) => n.id)) + 1,
        title: String(title),
        body: String(body),
        level: level as Notification['level'],
        source: String(source),
        createdAt: now(),
        read: false,
      };
      notifications.unshift(stored);
      return stored;
    },
    notifications_mark_read: ({ id }) => {
      for (const n of notifications) if (id === null || id === undefined || n.id === id) n.read = true;
      return null;
    },
    notifications_clear: () => {
      notifications = [];
      return null;
    },
  };
}
