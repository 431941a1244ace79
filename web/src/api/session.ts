// The session: its start-up report, what keeps it busy, and its end.

import { callCommand } from '../lib/bridge';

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

export const sessionCommands = {
  bootStatus: () => callCommand<BootStatus>('boot_status'),
  busyStatus: () => callCommand<BusyStatus>('busy_status'),
  shutdown: (eject: boolean) => callCommand<ShutdownReply>('shutdown', { eject }),
  exitApp: () => callCommand<null>('exit_app'),
};
