// Backups of the drive's data: listing, making, restoring, and the
// automatic backup.

import { callCommand, callWithProgress } from '../lib/bridge';
import type { EventHandler } from '../lib/host';

export const backupCommands = {
  list: <T = unknown>() => callCommand<T>('backups_list'),
  estimate: <T = unknown>() => callCommand<T>('backup_estimate'),
  create: <T = unknown, P = unknown>(include: Record<string, boolean>, note: string, onProgress: EventHandler<P>) =>
    callWithProgress<T, P>('backup_create', { include, note }, onProgress),
  delete: (path: string) => callCommand('backup_delete', { path }),
  copyToFiles: <T = unknown>(path: string) => callCommand<T>('backup_copy_to_files', { path }),
  restore: <T = unknown, P = unknown>(path: string, onProgress: EventHandler<P>) =>
    callWithProgress<T, P>('backup_restore', { path }, onProgress),
  autoCheck: <T = unknown>() => callCommand<T>('backup_auto_check'),
};
