// The backup commands in the design preview: three sample backups kept in
// memory, stamped from the preview's clock, a new backup and a restore that
// report their progress, and the program's texts for a path that is not a
// backup. The automatic check finds nothing due.

import type { BackupEstimate, BackupInfo, Include, Manifest } from '../../src/api/backup';
import type { Args, Handlers } from '../host';
import type { PreviewContext } from '../index';
import { SAMPLE_ROOT } from '../sample';

const MiB = 1024 ** 2;
const DAY = 86_400;

const BACKUPS_DIR = `${SAMPLE_ROOT}/backups`;
const FILES_BACKUPS_DIR = `${SAMPLE_ROOT}/files/Backups`;

const allButFiles: Include = { conversations: true, themes: true, plugins: true, keyVault: true, files: false };

/** A backup's file name for its time: quibos-backup-YYYY-MM-DD-HHMMSS.zip in UTC. */
function backupName(createdAt: number): string {
  const stamp = new Date(createdAt * 1000).toISOString().replace('T', '-').replace(/:/g, '').slice(0, 17);
  return `quibos-backup-${stamp}.zip`;
}

function manifest(createdAt: number, kind: string, include: Include, note = ''): Manifest {
  return { formatVersion: 1, appVersion: '0.1.0', createdAt, schemaVersion: 4, kind, include, fileCount: 214, totalBytes: 38 * MiB, note };
}

function backup(dir: string, location: 'drive' | 'files', size: number, made: Manifest): BackupInfo {
  const name = backupName(made.createdAt);
  return { name, path: `${dir}/${name}`, size, location, manifest: made, error: null };
}

export const sampleEstimate: BackupEstimate = {
  database: 3 * MiB,
  conversations: 12 * MiB,
  themes: 180 * 1024,
  plugins: 4 * MiB,
  files: 1.6 * 1024 * MiB,
  freeBytes: 21 * 1024 * MiB,
  fat32: false,
};

function samePath(path: unknown) {
  return (entry: BackupInfo) => entry.path === path;
}

export function backupHandlers(context: PreviewContext): Handlers {
  const now = context.now();
  // Newest first, as the program lists them.
  const backups: BackupInfo[] = [
    backup(BACKUPS_DIR, 'drive', 21 * MiB, manifest(now - 2 * DAY, 'automatic', allButFiles)),
    backup(BACKUPS_DIR, 'drive', 19 * MiB, manifest(now - 9 * DAY, 'manual', allButFiles, 'before trying a new plugin')),
    backup(FILES_BACKUPS_DIR, 'files', 18 * MiB, manifest(now - 30 * DAY, 'before-restore', allButFiles)),
  ];
  const find = (args: Args) => {
    const found = backups.find(samePath(args.path));
    if (!found) throw "that backup wasn't found";
    return found;
  };
  return {
    backups_list: () => backups.map((entry) => ({ ...entry })),
    backup_estimate: () => ({ ...sampleEstimate }),
    backup_create: (args) => {
      const include = args.include as Include;
      const createdAt = context.now();
      const made = backup(BACKUPS_DIR, 'drive', 22 * MiB, manifest(createdAt, 'manual', include, String(args.note ?? '')));
      const total = 20 * MiB;
      context.host.send(args.onProgress, { phase: 'database', doneBytes: 0, totalBytes: 0, current: 'Database' });
      context.host.send(args.onProgress, { phase: 'files', doneBytes: total / 2, totalBytes: total, current: 'conversations/c1/messages.json' });
      context.host.send(args.onProgress, { phase: 'done', doneBytes: total, totalBytes: total, current: '' });
      backups.unshift(made);
      return { ...made };
    },
    backup_delete: (args) => {
      find(args);
      backups.splice(backups.findIndex(samePath(args.path)), 1);
      return null;
    },
    backup_copy_to_files: (args) => {
      const found = find(args);
      const copy = { ...found, path: `${FILES_BACKUPS_DIR}/${found.name}`, location: 'files' as const };
      if (!backups.some(samePath(copy.path))) backups.push(copy);
      return copy.path;
    },
    backup_restore: (args) => {
      const found = find(args);
      const restoredFrom = found.manifest?.createdAt ?? 0;
      const total = 30 * MiB;
      context.host.send(args.onProgress, { phase: 'unpacking', doneBytes: total / 3, totalBytes: total, current: 'database/quibos.db' });
      context.host.send(args.onProgress, { phase: 'restoring', doneBytes: 0, totalBytes: 0, current: '' });
      const safety = backup(BACKUPS_DIR, 'drive', 20 * MiB, manifest(context.now(), 'before-restore', allButFiles, 'Made automatically before a restore'));
      backups.unshift(safety);
      return { restoredFrom, safetyBackup: safety.name, included: found.manifest?.include ?? allButFiles };
    },
    backup_auto_check: () => null,
  };
}
