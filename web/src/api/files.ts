// The file manager: My files and this computer's folders, the Trash, file
// previews, copy and move jobs, and opening files with applications.

import { callCommand, callWithEvents } from '../lib/bridge';
import type { EventHandler } from '../lib/host';

export type TransferOp = 'copy' | 'move';
export type ConflictPolicy = 'replace' | 'keepBoth' | 'skip';

export const filesCommands = {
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
  trashPurge: <T = unknown>(ids: string[] | null) => callCommand<T>('files_trash_purge', { ids }),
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
    onEvent: EventHandler<E>,
  ) => callWithEvents<T, E>('files_transfer', { op, sources, dest, policy }, onEvent),
  cancelJob: (jobId: number) => callCommand<boolean>('files_cancel_job', { jobId }),
  open: (path: string) => callCommand('files_open', { path }),
  openWith: (path: string, appId: string) => callCommand('files_open_with', { path, appId }),
  appsFor: <T = unknown>(path: string) => callCommand<T>('files_apps_for', { path }),
};
