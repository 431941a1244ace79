// Backups of the drive's data: listing, making, copying, deleting and
// restoring them, and the automatic backup.

import { callCommand, callWithProgress } from '../lib/bridge';
import type { EventHandler } from '../lib/host';

/** The parts a backup holds besides the database. */
export interface Include {
  conversations: boolean;
  themes: boolean;
  plugins: boolean;
  keyVault: boolean;
  files: boolean;
}

/** What a backup's quibos-backup.json says. */
export interface Manifest {
  formatVersion: number;
  appVersion: string;
  createdAt: number;
  schemaVersion: number;
  kind: string;
  include: Include;
  fileCount: number;
  totalBytes: number;
  note: string;
}

/** One backup found on the drive or in My files › Backups. */
export interface BackupInfo {
  name: string;
  path: string;
  size: number;
  location: 'drive' | 'files';
  manifest: Manifest | null;
  error: string | null;
}

/** What a new backup would take, before compression. */
export interface BackupEstimate {
  database: number;
  conversations: number;
  themes: number;
  plugins: number;
  files: number;
  freeBytes: number | null;
  fat32: boolean;
}

/** One step of a backup or a restore as it goes. */
export interface BackupProgress {
  phase: string;
  doneBytes: number;
  totalBytes: number;
  current: string;
}

/** What a restore answers. */
export interface RestoreResult {
  restoredFrom: number;
  safetyBackup: string;
  included: Include;
}

export const backupCommands = {
  list: () => callCommand<BackupInfo[]>('backups_list'),
  estimate: () => callCommand<BackupEstimate>('backup_estimate'),
  create: (include: Include, note: string, onProgress: EventHandler<BackupProgress>) =>
    callWithProgress<BackupInfo, BackupProgress>('backup_create', { include, note }, onProgress),
  remove: (path: string) => callCommand('backup_delete', { path }),
  copyToFiles: (path: string) => callCommand<string>('backup_copy_to_files', { path }),
  restore: (path: string, onProgress: EventHandler<BackupProgress>) =>
    callWithProgress<RestoreResult, BackupProgress>('backup_restore', { path }, onProgress),
  autoCheck: <T = BackupInfo>() => callCommand<T | null>('backup_auto_check'),
};
