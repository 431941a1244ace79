// The page-side API: one plain object per domain, one function per command.
// Each function takes positional arguments, builds the command's JSON
// argument object with its camelCase keys and returns the command's promise.
// A test checks every line against the program's command registry: a
// command gets its line here when its row is built.

import { callCommand, insideProgram, listenWindowEvent } from './bridge';
import type {
  ActionLogEntry,
  BootStatus,
  BusyStatus,
  DriveEvent,
  DriveState,
  Json,
  LiveStats,
  Notification,
  NotificationLevel,
  ShutdownReply,
  SystemInfo,
} from './records';

export const systemApi = {
  bootStatus: () => callCommand<BootStatus>('boot_status'),
  setInterfaceScale: (scale: number) => callCommand<null>('set_interface_scale', { scale }),
  busyStatus: () => callCommand<BusyStatus>('busy_status'),
  systemInfo: () => callCommand<SystemInfo>('system_info'),
  liveStats: () => callCommand<LiveStats>('live_stats'),
  settingsGetAll: () => callCommand<Record<string, Json>>('settings_get_all'),
  settingsSet: (key: string, value: Json) => callCommand<null>('settings_set', { key, value }),
  notificationsList: (limit = 100) => callCommand<Notification[]>('notifications_list', { limit }),
  notificationAdd: (title: string, body: string, level: NotificationLevel, source: string) =>
    callCommand<Notification>('notification_add', { title, body, level, source }),
  /** Marks one notification read, or every one when `id` is null. */
  notificationsMarkRead: (id: number | null) => callCommand<null>('notifications_mark_read', { id }),
  notificationsClear: () => callCommand<null>('notifications_clear'),
  actionLog: (limit = 200) => callCommand<ActionLogEntry[]>('action_log', { limit }),
  actionLogClear: () => callCommand<null>('action_log_clear'),
  logsTail: (lines = 200) => callCommand<string[]>('logs_tail', { lines }),
  shutdown: (eject: boolean) => callCommand<ShutdownReply>('shutdown', { eject }),
  exitApp: () => callCommand<null>('exit_app'),
};

export const driveApi = {
  status: () => callCommand<DriveState>('drive_status'),
  restartElsewhere: () => callCommand<string>('drive_restart_elsewhere'),
  /** Listens to the window event `drive`; resolves with the function that removes the listener. */
  subscribe: (callback: (event: DriveEvent) => void) => listenWindowEvent<DriveEvent>('drive', callback),
};

export const terminalApi = {
  ack: (id: number, bytes: number) => callCommand<null>('terminal_ack', { id, bytes }),
};

export const filesApi = {
  searchCancel: () => callCommand<null>('files_search_cancel'),
  cancelJob: (jobId: number) => callCommand<boolean>('files_cancel_job', { jobId }),
};

/** Where the program serves plugin files: its own scheme, which a browser cannot reach. */
const PLUGIN_FILES_BASE = 'quibos://localhost/plugin/';
/** Where the design preview serves them instead, relative to the page. */
const PREVIEW_PLUGIN_FILES_BASE = 'preview-plugin/';

/**
 * The address of a file of a plugin: the id and each "/"-separated segment
 * of the path percent-encoded on its own.
 */
export function pluginAssetUrl(id: string, path: string): string {
  const base = insideProgram ? PLUGIN_FILES_BASE : PREVIEW_PLUGIN_FILES_BASE;
  return `${base}${encodeURIComponent(id)}/${path.split('/').map(encodeURIComponent).join('/')}`;
}
