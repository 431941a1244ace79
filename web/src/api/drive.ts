// The portable drive: where it is, the `drive` window event, and the data
// folders on it.

import { callCommand, listenWindowEvent } from '../lib/bridge';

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

/** The size of one data folder of the portable root (`portable_usage`). */
export interface FolderUsage {
  name: string;
  bytes: number;
  truncated: boolean;
}

export const driveCommands = {
  status: () => callCommand<DriveState>('drive_status'),
  restartElsewhere: () => callCommand<string>('drive_restart_elsewhere'),
  /** Listens to the window event `drive`; resolves with the function that removes the listener. */
  subscribe: (callback: (event: DriveEvent) => void) => listenWindowEvent<DriveEvent>('drive', callback),
};

export const portableFolderCommands = {
  portableUsage: () => callCommand<FolderUsage[]>('portable_usage'),
  /** Opens a data folder (or the portable root, for null) in the host's file manager. */
  openPortableFolder: (sub: string | null) => callCommand<null>('open_portable_folder', { sub }),
};
