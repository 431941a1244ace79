// The JSON records the pages receive from the session and shell commands,
// with the member names the core writes (camelCase). Optional members of the
// core are always sent, as null when absent.

/** How the portable root was found. */
export type RootSource = 'envOverride' | 'appImage' | 'executable' | 'development';

/** The mount that holds a path. */
export interface StorageInfo {
  mountPoint: string;
  fsType: string;
  device: string | null;
  disk: string | null;
  removable: boolean;
  usb: boolean;
  readOnly: boolean;
  noexec: boolean;
  totalBytes: number | null;
  freeBytes: number | null;
}

export type DriveWarningCode = 'dev_mode' | 'not_removable' | 'fat32' | 'low_space';

/** One start-up warning about the drive. */
export interface DriveWarning {
  code: DriveWarningCode;
  title: string;
  detail: string;
}

/** The start-up facts that `boot_status` reports as its `report`. */
export interface BootInfo {
  version: string;
  root: string;
  source: RootSource;
  firstRun: boolean;
  storage: StorageInfo | null;
  uncleanPrevious: boolean;
  integrity: string | null;
  warnings: DriveWarning[];
  ejectAvailable: boolean;
  ejectUnavailableReason: string | null;
  layout: string[];
}

/** The reply of `boot_status`: the report when the session started, else its error. */
export type BootStatus =
  | { ok: true; error: null; report: BootInfo }
  | { ok: false; error: string; report: null };

/** The presence of the drive (`drive_status`, and `status` of the `drive` event). */
export type DriveState =
  | { state: 'connected' }
  | { state: 'missing'; since: number; reason: string }
  | { state: 'elsewhere'; since: number; path: string };

/** The payload of the window event `drive`. */
export interface DriveEvent {
  status: DriveState;
  integrity: string | null;
  error: string | null;
}

export interface DisplayInfo {
  server: 'wayland' | 'x11' | 'unknown';
  xwayland: boolean;
  sessionType: string | null;
}

/** The host computer's facts that do not change during a session. */
export interface SystemInfo {
  osName: string;
  osId: string | null;
  osVersion: string | null;
  kernel: string | null;
  arch: string;
  desktop: string | null;
  display: DisplayInfo;
  cpuModel: string | null;
  cpuCount: number;
  memTotalBytes: number | null;
  inAppImage: boolean;
  lowResource: boolean;
  lowResourceReasons: string[];
}

export interface BatteryInfo {
  percent: number | null;
  charging: boolean;
}

/** One sample of the figures that change. */
export interface LiveStats {
  cpuPercent: number | null;
  memTotalBytes: number | null;
  memAvailableBytes: number | null;
  battery: BatteryInfo | null;
  online: boolean;
  storageFreeBytes: number | null;
}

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

export type ActionActor = 'user' | 'system' | 'plugin' | 'claude';
export type ActionOutcome = 'ok' | 'failed' | 'partial' | 'cancelled' | 'denied';

/** One entry of the activity log. */
export interface ActionLogEntry {
  id: number;
  ts: number;
  actor: ActionActor;
  action: string;
  detail: string;
  outcome: ActionOutcome;
  conversationId: string | null;
  thumb: string | null;
}

/** The size of one data folder of the portable root (`portable_usage`). */
export interface FolderUsage {
  name: string;
  bytes: number;
  truncated: boolean;
}

/** The reply of `busy_status`. */
export interface BusyStatus {
  terminals: number;
  fileJobs: number;
}

/** The reply of `shutdown`. */
export interface ShutdownReply {
  ejectScheduled: boolean;
  message: string;
}

/** An installed application of the host (`apps_list`). */
export interface AppInfo {
  id: string;
  name: string;
  genericName: string | null;
  comment: string | null;
  categories: string[];
  keywords: string[];
  terminal: boolean;
  exec: string;
  hasIcon: boolean;
  source: 'system' | 'user' | 'flatpak' | 'snap';
}

/** A program started from the desktop (`apps_running`). */
export interface RunningApp {
  pid: number;
  appId: string;
  name: string;
  startedAt: number;
}

/** Per-turn choices of `chat_send`, `chat_regenerate` and `computer_run`. */
export interface TurnOverrides {
  model?: string | null;
  effort?: string | null;
}

/** Any JSON value, as settings hold them. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
