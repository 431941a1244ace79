// The page-side API: one plain object per domain, one function per command.
// Each function takes positional arguments, builds the command's JSON
// argument object with its camelCase keys and returns the command's promise.
// web/tests/command-list.test.ts checks every line against the program's
// command registry.

import { callCommand, callWithEvents, callWithProgress, insideProgram, listenWindowEvent } from './bridge';
import type {
  ActionLogEntry,
  AppInfo,
  BootStatus,
  BusyStatus,
  DriveEvent,
  DriveState,
  FolderUsage,
  Json,
  LiveStats,
  Notification,
  NotificationLevel,
  RunningApp,
  ShutdownReply,
  SystemInfo,
  TurnOverrides,
} from './records';

type Handler<E> = (event: E) => void;

export const systemApi = {
  bootStatus: () => callCommand<BootStatus>('boot_status'),
  setInterfaceScale: (scale: number) => callCommand<null>('set_interface_scale', { scale }),
  busyStatus: () => callCommand<BusyStatus>('busy_status'),
  systemInfo: () => callCommand<SystemInfo>('system_info'),
  liveStats: () => callCommand<LiveStats>('live_stats'),
  settingsGetAll: () => callCommand<Record<string, Json>>('settings_get_all'),
  settingsSet: (key: string, value: Json) => callCommand<null>('settings_set', { key, value }),
  appsList: (refresh = false) => callCommand<AppInfo[]>('apps_list', { refresh }),
  appIcon: (id: string) => callCommand<string | null>('app_icon', { id }),
  appLaunch: (id: string) => callCommand<null>('app_launch', { id }),
  appsRunning: () => callCommand<RunningApp[]>('apps_running'),
  notificationsList: (limit = 100) => callCommand<Notification[]>('notifications_list', { limit }),
  notificationAdd: (title: string, body: string, level: NotificationLevel, source: string) =>
    callCommand<Notification>('notification_add', { title, body, level, source }),
  /** Marks one notification read, or every one when `id` is null. */
  notificationsMarkRead: (id: number | null) => callCommand<null>('notifications_mark_read', { id }),
  notificationsClear: () => callCommand<null>('notifications_clear'),
  actionLog: (limit = 200) => callCommand<ActionLogEntry[]>('action_log', { limit }),
  actionLogClear: () => callCommand<null>('action_log_clear'),
  portableUsage: () => callCommand<FolderUsage[]>('portable_usage'),
  /** Opens a data folder (or the portable root, for null) in the host's file manager. */
  openPortableFolder: (sub: string | null) => callCommand<null>('open_portable_folder', { sub }),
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

export const claudeApi = {
  status: <T = unknown>() => callCommand<T>('claude_status'),
  keySetup: (apiKey: string, passphrase: string, rememberHere: boolean) =>
    callCommand('key_setup', { apiKey, passphrase, rememberHere }),
  keyUnlock: (passphrase: string) => callCommand('key_unlock', { passphrase }),
  keyLock: () => callCommand('key_lock'),
  keyRememberHere: (remember: boolean) => callCommand('key_remember_here', { remember }),
  keyForget: () => callCommand('key_forget'),
  models: <T = unknown>(refresh = false) => callCommand<T>('claude_models', { refresh }),
  conversationsList: <T = unknown>() => callCommand<T>('conversations_list'),
  conversationNew: <T = unknown>() => callCommand<T>('conversation_new'),
  conversationDetail: <T = unknown>(id: string) => callCommand<T>('conversation_detail', { id }),
  conversationUpdate: <T = unknown>(id: string, title: string | null, pinned: boolean | null) =>
    callCommand<T>('conversation_update', { id, title, pinned }),
  conversationDelete: (id: string) => callCommand('conversation_delete', { id }),
  conversationTruncate: (id: string, fromMessageId: string) =>
    callCommand('conversation_truncate', { id, fromMessageId }),
  conversationExport: <T = unknown>(id: string) => callCommand<T>('conversation_export', { id }),
  attachmentAdd: <T = unknown>(conversationId: string, name: string, mediaType: string, data: string) =>
    callCommand<T>('attachment_add', { conversationId, name, mediaType, data }),
  attachmentAddPath: <T = unknown>(conversationId: string, path: string) =>
    callCommand<T>('attachment_add_path', { conversationId, path }),
  attachmentPreview: <T = unknown>(id: string) => callCommand<T>('attachment_preview', { id }),
  chatSend: <T = unknown, E = unknown>(
    conversationId: string,
    text: string,
    attachmentIds: string[],
    overrides: TurnOverrides,
    onEvent: Handler<E>,
  ) => callWithEvents<T, E>('chat_send', { conversationId, text, attachmentIds, overrides }, onEvent),
  chatRegenerate: <T = unknown, E = unknown>(conversationId: string, overrides: TurnOverrides, onEvent: Handler<E>) =>
    callWithEvents<T, E>('chat_regenerate', { conversationId, overrides }, onEvent),
  chatCancel: (conversationId: string) => callCommand<boolean>('chat_cancel', { conversationId }),
  chatToolAnswer: (requestId: string, value: Json) => callCommand<boolean>('chat_tool_answer', { requestId, value }),
  usageSummary: <T = unknown>() => callCommand<T>('usage_summary'),
  usageClear: () => callCommand('usage_clear'),
  openExternal: (url: string) => callCommand('open_external', { url }),
};

export type ComputerDecision = 'allow' | 'allowTask' | 'deny' | 'stop';

export const computerApi = {
  report: <T = unknown>() => callCommand<T>('computer_report'),
  run: <T = unknown, E = unknown>(conversationId: string, text: string, overrides: TurnOverrides, onEvent: Handler<E>) =>
    callWithEvents<T, E>('computer_run', { conversationId, text, overrides }, onEvent),
  decide: (requestId: string, decision: ComputerDecision, reason: string | null = null) =>
    callCommand<boolean>('computer_decide', { requestId, decision, reason }),
  pause: (paused: boolean) => callCommand<boolean>('computer_pause', { paused }),
  stop: () => callCommand<boolean>('computer_stop'),
  state: <T = unknown>() => callCommand<T>('computer_state'),
  thumb: (conversationId: string, shotId: string) => callCommand<string>('computer_thumb', { conversationId, shotId }),
  release: () => callCommand<null>('computer_release'),
  forgetApproval: () => callCommand<null>('computer_forget_approval'),
  showMain: () => callCommand<null>('computer_show_main'),
};

export const terminalApi = {
  spawn: <T = unknown, E = unknown>(
    cols: number,
    rows: number,
    cwd: string | null,
    appId: string | null,
    file: string | null,
    onEvent: Handler<E>,
  ) => callWithEvents<T, E>('terminal_spawn', { cols, rows, cwd, appId, file }, onEvent),
  write: (id: number, data: string, binary: boolean) => callCommand('terminal_write', { id, data, binary }),
  resize: (id: number, cols: number, rows: number) => callCommand('terminal_resize', { id, cols, rows }),
  ack: (id: number, bytes: number) => callCommand<null>('terminal_ack', { id, bytes }),
  status: <T = unknown>(id: number) => callCommand<T>('terminal_status', { id }),
  close: (id: number) => callCommand('terminal_close', { id }),
  closeAll: () => callCommand<number>('terminal_close_all'),
  history: <T = unknown>(limit: number) => callCommand<T>('terminal_history', { limit }),
  historyClear: () => callCommand('terminal_history_clear'),
};

export type TransferOp = 'copy' | 'move';
export type ConflictPolicy = 'replace' | 'keepBoth' | 'skip';

export const filesApi = {
  places: <T = unknown>() => callCommand<T>('files_places'),
  list: <T = unknown>(path: string, showHidden: boolean) => callCommand<T>('files_list', { path, showHidden }),
  entry: <T = unknown>(path: string) => callCommand<T>('files_entry', { path }),
  createFolder: <T = unknown>(parent: string, name: string) => callCommand<T>('files_create_folder', { parent, name }),
  createFile: <T = unknown>(parent: string, name: string) => callCommand<T>('files_create_file', { parent, name }),
  rename: <T = unknown>(path: string, newName: string) => callCommand<T>('files_rename', { path, newName }),
  trash: <T = unknown>(paths: string[]) => callCommand<T>('files_trash', { paths }),
  delete: <T = unknown>(paths: string[]) => callCommand<T>('files_delete', { paths }),
  trashList: <T = unknown>() => callCommand<T>('files_trash_list'),
  trashRestore: <T = unknown>(ids: string[]) => callCommand<T>('files_trash_restore', { ids }),
  trashPurge: <T = unknown>(ids: string[]) => callCommand<T>('files_trash_purge', { ids }),
  preview: <T = unknown>(path: string) => callCommand<T>('files_preview', { path }),
  thumbnail: <T = unknown>(path: string) => callCommand<T>('files_thumbnail', { path }),
  saveText: <T = unknown>(path: string, content: string, expectedModified: number | null) =>
    callCommand<T>('files_save_text', { path, content, expectedModified }),
  properties: <T = unknown>(path: string) => callCommand<T>('files_properties', { path }),
  folderSize: <T = unknown>(path: string) => callCommand<T>('files_folder_size', { path }),
  search: <T = unknown>(dir: string, query: string, showHidden: boolean) =>
    callCommand<T>('files_search', { dir, query, showHidden }),
  searchCancel: () => callCommand<null>('files_search_cancel'),
  conflicts: <T = unknown>(sources: string[], dest: string) => callCommand<T>('files_conflicts', { sources, dest }),
  transfer: <T = unknown, E = unknown>(
    op: TransferOp,
    sources: string[],
    dest: string,
    policy: ConflictPolicy,
    onEvent: Handler<E>,
  ) => callWithEvents<T, E>('files_transfer', { op, sources, dest, policy }, onEvent),
  cancelJob: (jobId: number) => callCommand<boolean>('files_cancel_job', { jobId }),
  open: (path: string) => callCommand('files_open', { path }),
  openWith: (path: string, appId: string) => callCommand('files_open_with', { path, appId }),
  appsFor: <T = unknown>(path: string) => callCommand<T>('files_apps_for', { path }),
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

export const pluginsApi = {
  list: <T = unknown>() => callCommand<T>('plugins_list'),
  available: <T = unknown>() => callCommand<T>('plugins_available'),
  review: <T = unknown>(path: string) => callCommand<T>('plugin_review', { path }),
  reviewBundled: <T = unknown>(id: string) => callCommand<T>('plugin_review_bundled', { id }),
  discard: (token: string) => callCommand('plugin_discard', { token }),
  install: <T = unknown>(token: string, granted: string[]) => callCommand<T>('plugin_install', { token, granted }),
  setPermissions: <T = unknown>(id: string, granted: string[], enabled: boolean) =>
    callCommand<T>('plugin_set_permissions', { id, granted, enabled }),
  setEnabled: <T = unknown>(id: string, enabled: boolean) => callCommand<T>('plugin_set_enabled', { id, enabled }),
  uninstall: (id: string, removeData: boolean) => callCommand('plugin_uninstall', { id, removeData }),
  grantFiles: <T = unknown>(id: string, action: string, paths: string[]) =>
    callCommand<T>('plugin_grant_files', { id, action, paths }),
  call: <T = unknown>(id: string, method: string, params: Json) => callCommand<T>('plugin_call', { id, method, params }),
  assetUrl: pluginAssetUrl,
};

export const themesApi = {
  list: <T = unknown>() => callCommand<T>('themes_list'),
  save: <T = unknown>(theme: Json) => callCommand<T>('theme_save', { theme }),
  delete: (id: string) => callCommand('theme_delete', { id }),
  import: <T = unknown>(json: string) => callCommand<T>('theme_import', { json }),
  export: <T = unknown>(id: string) => callCommand<T>('theme_export', { id }),
};

export const backupsApi = {
  list: <T = unknown>() => callCommand<T>('backups_list'),
  estimate: <T = unknown>() => callCommand<T>('backup_estimate'),
  create: <T = unknown, P = unknown>(include: Record<string, boolean>, note: string, onProgress: Handler<P>) =>
    callWithProgress<T, P>('backup_create', { include, note }, onProgress),
  delete: (path: string) => callCommand('backup_delete', { path }),
  copyToFiles: <T = unknown>(path: string) => callCommand<T>('backup_copy_to_files', { path }),
  restore: <T = unknown, P = unknown>(path: string, onProgress: Handler<P>) =>
    callWithProgress<T, P>('backup_restore', { path }, onProgress),
  autoCheck: <T = unknown>() => callCommand<T>('backup_auto_check'),
};
