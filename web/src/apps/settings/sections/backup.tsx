// The Backup & restore section: a new backup with its parts, the automatic
// backups, the backups found with their restore, copy and delete, and the
// restore dialog.

import { useEffect, useState } from 'preact/hooks';
import { Copy, DatabaseBackup, Folder, HardDrive, Trash2 } from 'lucide-preact';
import {
  backupCommands,
  type BackupEstimate,
  type BackupInfo,
  type BackupProgress,
  type Include,
  type Manifest,
} from '../../../api/backup';
import { errorText } from '../../../lib/bridge';
import {
  Badge,
  Button,
  EmptyState,
  Modal,
  NoticeBox,
  Panel,
  ProgressBar,
  SectionHeading,
  SegmentedChoice,
  SettingRow,
  Switch,
  type BadgeTone,
} from '../../../lib/controls';
import { formatBytes, timeAgo, UNKNOWN } from '../../../lib/format';
import { showNotification } from '../../../shell/notifications';
import { useSetting } from '../../../shell/settings';
import { windowStore } from '../../../shell/windows/store';
import { SectionHead } from './common';
import './backup.css';

export const backupTexts = {
  title: 'Backup & restore',
  subtitle: 'Snapshots of your QuibOS data as a single .zip on your drive.',
  refresh: 'Refresh',
  notice:
    'Backups stay on your drive. To protect against losing the drive itself, copy a backup to another drive or computer — use “Copy to My files”, then drag it out in Files. Your API key is only ever stored encrypted.',
  newBackup: 'New backup',
  hint: (size: string) => `about ${size} before compression`,
  always: 'Settings & history',
  alwaysText: 'Always included: settings, notifications, activity, plugin permissions',
  alwaysBadge: 'always',
  include: (label: string) => `Include ${label}`,
  notePlaceholder: 'Note (optional), e.g. before trying a new plugin',
  backUpNow: 'Back up now',
  fat32:
    "This drive uses FAT32, which can't hold a file over 4 GB. Leave out My files, or back them up separately by copying them in Files.",
  noSpace: "There isn't enough free space on the drive for this backup.",
  automatic: 'Automatic backups',
  auto: 'Back up automatically',
  autoText:
    'Settings, conversations, themes, plugins and the key vault (not My files), shortly after QuibOS starts when one is due.',
  keep: 'Keep',
  keepText: 'Older automatic backups are deleted. Manual backups are never deleted automatically.',
  keepLabel: 'Automatic backups to keep',
  yours: 'Your backups',
  found: (count: number) => `${count} found`,
  none: 'No backups yet',
  noneText: 'Make one above. Backups are also found in My files › Backups.',
  inMyFiles: 'in My files',
  unreadable: "can't be read",
  restore: 'Restore',
  copyTip: 'Copy to My files › Backups',
  delete: 'Delete',
  deleteTip: 'Delete',
  saved: 'Backup saved',
  savedText: (name: string, size: string) => `${name} (${size}) is in the backups folder on your drive.`,
  deleteFailed: "Couldn't delete the backup",
  copied: 'Backup copied to My files',
  copiedText: (path: string) => `${path} — copy it to another drive or computer to keep it safe.`,
  copyFailed: "Couldn't copy the backup",
  dialogTitle: 'Restore this backup?',
  dialogLead: 'QuibOS goes back to how it was on ',
  dialogTail: '. Anything newer in those parts is replaced.',
  bulletUndo: '• Your current data is backed up first, so you can undo this.',
  bulletLeft: "• Parts the backup doesn't include are left as they are.",
  bulletKey: '• Your API key will be locked: unlock it with the passphrase from that time.',
  bulletBusy: '• Claude must not be working, and no file copies may be running.',
  cancel: 'Cancel',
  restored: (when: string, safety: string) => `Restored the backup from ${when}. Your previous data was saved first as ${safety}.`,
  restoreComplete: 'Restore complete',
  reloadNeeded: ' QuibOS needs to reload to show the restored data.',
  reloadNow: 'Reload QuibOS now',
};

/** The include rows, in the order shown. */
export const includeRows: readonly { key: keyof Include; label: string; detail: string }[] = [
  { key: 'conversations', label: 'Conversations', detail: 'Chats with Claude and their attachments' },
  { key: 'themes', label: 'Themes', detail: 'Themes you made or imported' },
  { key: 'plugins', label: 'Plugins', detail: 'Installed plugins and their saved data' },
  { key: 'keyVault', label: 'API key vault', detail: 'Stays encrypted with your passphrase' },
  { key: 'files', label: 'My files', detail: 'Everything in My files (can be large)' },
];

export const DEFAULT_INCLUDE: Include = { conversations: true, themes: true, plugins: true, keyVault: true, files: false };

/** The most characters the note takes. */
export const NOTE_MAX = 200;

/** Above this a FAT32 drive can't take the backup: 3.9 GiB. */
export const FAT32_LIMIT = 3.9 * 1024 ** 3;

/** What a row's part takes by the estimate; the vault counts nothing. */
export function rowSize(estimate: BackupEstimate, key: keyof Include): number {
  return key === 'keyVault' ? 0 : estimate[key];
}

/** The checks of a new backup: its total before compression (null without an estimate) and the warnings. */
export function newBackupChecks(estimate: BackupEstimate | null, include: Include) {
  if (!estimate) return { total: null, fat32: false, noSpace: false };
  let total = estimate.database;
  for (const row of includeRows) if (include[row.key]) total += rowSize(estimate, row.key);
  return {
    total,
    fat32: estimate.fat32 && total > FAT32_LIMIT,
    noSpace: estimate.freeBytes !== null && total > estimate.freeBytes,
  };
}

/** A kind's badge text and tone. */
export function kindBadge(kind: string): { label: string; tone: BadgeTone } {
  if (kind === 'manual') return { label: 'manual', tone: 'accent' };
  if (kind === 'automatic') return { label: 'automatic', tone: 'neutral' };
  if (kind === 'before-restore') return { label: 'safety copy', tone: 'neutral' };
  return { label: kind, tone: 'neutral' };
}

/** "settings" and the lower-cased labels of the included parts. */
export function partsList(include: Include): string {
  return ['settings', ...includeRows.filter((row) => include[row.key]).map((row) => row.label.toLowerCase())].join(', ');
}

/** The bar's width in percent. */
export function progressPercent(progress: BackupProgress): number {
  if (!(progress.totalBytes > 0)) return 4;
  return Math.min(100, Math.max(0, (progress.doneBytes / progress.totalBytes) * 100));
}

/** The line under the bar. */
export function progressLine(progress: BackupProgress): string {
  switch (progress.phase) {
    case 'database':
      return 'Copying the database…';
    case 'files':
      return `Packing ${progress.current || 'files'}…`;
    case 'unpacking':
      return `Checking and unpacking ${progress.current || 'the backup'}…`;
    case 'restoring':
      return 'Putting the restored data in place…';
    case 'done':
      return 'Finishing…';
    default:
      return progress.current || 'Working…';
  }
}

/** A unix time as the local date and time. */
export function localDateTime(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString();
}

/** The second line of a backup's card. */
export function backupDetail(info: BackupInfo, now?: number): string {
  if (info.error !== null) return info.error;
  const size = formatBytes(info.size);
  const manifest = info.manifest;
  if (!manifest) return size;
  const parts = [size, partsList(manifest.include)];
  if (manifest.note !== '') parts.push(`“${manifest.note}”`);
  parts.push(timeAgo(manifest.createdAt, now));
  return parts.join(' · ');
}

/** The folder of a path: everything up to its last "/". */
export function folderOf(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut <= 0 ? path.slice(0, cut + 1) : path.slice(0, cut);
}

function Progress({ progress }: { progress: BackupProgress | null }) {
  if (!progress) return null;
  return (
    <div class="settings-backup__progress" data-field="progress">
      <ProgressBar percent={progressPercent(progress)} />
      <div class="settings-backup__progress-line">{progressLine(progress)}</div>
    </div>
  );
}

const autoOptions = [
  { value: 'off', label: 'Off' },
  { value: 'daily', label: 'Daily' },
  { value: 'weekly', label: 'Weekly' },
] as const;

const keepOptions = [2, 3, 5, 10].map((count) => ({ value: count, label: String(count) }));

function RestoreDialog({
  backup,
  manifest,
  busy,
  progress,
  onCancel,
  onRestore,
}: {
  backup: BackupInfo;
  manifest: Manifest;
  busy: boolean;
  progress: BackupProgress | null;
  onCancel: () => void;
  onRestore: () => void;
}) {
  const t = backupTexts;
  return (
    <Modal
      title={t.dialogTitle}
      width={520}
      onClose={() => {
        if (!busy) onCancel();
      }}
      actions={
        <>
          <Button disabled={busy} onClick={onCancel}>
            {t.cancel}
          </Button>
          <Button variant="primary" disabled={busy} onClick={onRestore}>
            {t.restore}
          </Button>
        </>
      }
    >
      <p data-field="restore-lead" data-path={backup.path}>
        {t.dialogLead}
        <strong>{localDateTime(manifest.createdAt)}</strong>: {partsList(manifest.include)}
        {t.dialogTail}
      </p>
      <ul class="settings-backup__bullets">
        <li>{t.bulletUndo}</li>
        <li>{t.bulletLeft}</li>
        {manifest.include.keyVault && <li>{t.bulletKey}</li>}
        <li>{t.bulletBusy}</li>
      </ul>
      {busy && <Progress progress={progress} />}
    </Modal>
  );
}

export function Section() {
  const t = backupTexts;
  const [backups, setBackups] = useState<BackupInfo[] | null>(null);
  const [estimate, setEstimate] = useState<BackupEstimate | null>(null);
  const [include, setInclude] = useState<Include>(DEFAULT_INCLUDE);
  const [note, setNote] = useState('');
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [busy, setBusy] = useState<'create' | 'restore' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [candidate, setCandidate] = useState<BackupInfo | null>(null);
  const [restoreDone, setRestoreDone] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const [auto, setAuto] = useSetting('backup.auto');
  const [keep, setKeep] = useSetting('backup.keep');

  useEffect(() => {
    let live = true;
    backupCommands.list().then(
      (list) => live && setBackups(list),
      (failure) => live && setError(errorText(failure)),
    );
    backupCommands.estimate().then(
      (answer) => live && setEstimate(answer),
      () => live && setEstimate(null),
    );
    return () => {
      live = false;
    };
  }, [round]);
  const reload = () => setRound((n) => n + 1);

  const checks = newBackupChecks(estimate, include);

  const create = async () => {
    setBusy('create');
    setError(null);
    setProgress(null);
    try {
      const info = await backupCommands.create(include, note.trim(), setProgress);
      setNote('');
      showNotification(t.saved, t.savedText(info.name, formatBytes(info.size)), 'success');
      reload();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
      setProgress(null);
    }
  };

  const remove = async (path: string) => {
    setArmed(null);
    try {
      await backupCommands.remove(path);
      reload();
    } catch (failure) {
      showNotification(t.deleteFailed, errorText(failure), 'error');
    }
  };

  const copy = async (path: string) => {
    try {
      const copied = await backupCommands.copyToFiles(path);
      showNotification(t.copied, t.copiedText(copied), 'success');
      reload();
      void windowStore.open('files', { path: folderOf(copied) });
    } catch (failure) {
      showNotification(t.copyFailed, errorText(failure), 'error');
    }
  };

  const restore = async (backup: BackupInfo) => {
    setBusy('restore');
    setError(null);
    setProgress(null);
    try {
      const result = await backupCommands.restore(backup.path, setProgress);
      setRestoreDone(t.restored(localDateTime(result.restoredFrom), result.safetyBackup));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setCandidate(null);
      setBusy(null);
      setProgress(null);
    }
  };

  const candidateManifest = candidate?.manifest ?? null;
  return (
    <>
      <SectionHead
        title={t.title}
        subtitle={t.subtitle}
        actions={<Button onClick={reload}>{t.refresh}</Button>}
      />
      {restoreDone !== null && (
        <NoticeBox tone="good" title={t.restoreComplete}>
          <span data-field="restore-done">
            {restoreDone}
            {t.reloadNeeded}
          </span>{' '}
          <Button variant="primary" onClick={() => window.location.reload()}>
            {t.reloadNow}
          </Button>
        </NoticeBox>
      )}
      {error !== null && (
        <NoticeBox tone="bad">
          <span data-field="error">{error}</span>
        </NoticeBox>
      )}
      <NoticeBox tone="good">{t.notice}</NoticeBox>

      <SectionHeading
        title={t.newBackup}
        aside={checks.total !== null ? <span data-field="hint">{t.hint(formatBytes(checks.total))}</span> : undefined}
      />
      <Panel class="settings-backup__new">
        <SettingRow title={t.always} description={t.alwaysText}>
          <div class="settings-backup__size">
            <span data-size="database">{estimate ? formatBytes(estimate.database) : UNKNOWN}</span>
            <Badge>{t.alwaysBadge}</Badge>
          </div>
        </SettingRow>
        {includeRows.map((row) => (
          <SettingRow key={row.key} title={row.label} description={row.detail}>
            <div class="settings-backup__size">
              {estimate && row.key !== 'keyVault' && <span data-size={row.key}>{formatBytes(rowSize(estimate, row.key))}</span>}
              <Switch
                checked={include[row.key]}
                label={t.include(row.label)}
                onChange={(on) => setInclude({ ...include, [row.key]: on })}
              />
            </div>
          </SettingRow>
        ))}
        <div class="settings-backup__create">
          <input
            type="text"
            maxLength={NOTE_MAX}
            placeholder={t.notePlaceholder}
            aria-label={t.notePlaceholder}
            value={note}
            onInput={(event) => setNote((event.target as HTMLInputElement).value.slice(0, NOTE_MAX))}
          />
          <Button
            variant="primary"
            icon={<DatabaseBackup size={14} />}
            disabled={busy !== null || checks.fat32 || checks.noSpace}
            onClick={() => void create()}
          >
            {t.backUpNow}
          </Button>
        </div>
        {checks.fat32 && (
          <NoticeBox tone="warn">
            <span data-field="fat32">{t.fat32}</span>
          </NoticeBox>
        )}
        {checks.noSpace && (
          <NoticeBox tone="warn">
            <span data-field="no-space">{t.noSpace}</span>
          </NoticeBox>
        )}
        {busy === 'create' && <Progress progress={progress} />}
      </Panel>

      <SectionHeading title={t.automatic} />
      <Panel>
        <SettingRow title={t.auto} description={t.autoText}>
          <SegmentedChoice options={autoOptions} value={auto} onChange={(value) => void setAuto(value)} label={t.automatic} />
        </SettingRow>
        <SettingRow title={t.keep} description={t.keepText}>
          <SegmentedChoice options={keepOptions} value={keep} onChange={(value) => void setKeep(value)} label={t.keepLabel} />
        </SettingRow>
      </Panel>

      <SectionHeading title={t.yours} aside={backups !== null ? <span>{t.found(backups.length)}</span> : undefined} />
      <Panel class="settings-backup__list">
        {backups === null ? null : backups.length === 0 ? (
          <EmptyState glyph={<DatabaseBackup size={20} />} title={t.none} text={t.noneText} />
        ) : (
          backups.map((backup) => {
            const manifest = backup.manifest;
            const readable = manifest !== null && backup.error === null;
            const badge = manifest ? kindBadge(manifest.kind) : null;
            return (
              <div class="settings-backup__card" key={backup.path} data-backup={backup.name} data-location={backup.location}>
                <span class="settings-backup__icon" aria-hidden="true">
                  {backup.location === 'drive' ? <HardDrive size={18} /> : <Folder size={18} />}
                </span>
                <div class="settings-backup__text">
                  <div class="settings-backup__title">
                    <span data-field="title">{manifest ? localDateTime(manifest.createdAt) : backup.name}</span>
                    {badge && <Badge tone={badge.tone}>{badge.label}</Badge>}
                    {backup.location === 'files' && <Badge>{t.inMyFiles}</Badge>}
                    {backup.error !== null && <Badge tone="bad">{t.unreadable}</Badge>}
                  </div>
                  <div class="settings-backup__detail" data-field="detail">
                    {backupDetail(backup)}
                  </div>
                </div>
                <div class="settings-buttons">
                  {readable && (
                    <Button disabled={busy !== null} onClick={() => setCandidate(backup)}>
                      {t.restore}
                    </Button>
                  )}
                  {readable && backup.location === 'drive' && (
                    <Button variant="ghost" icon={<Copy size={14} />} title={t.copyTip} aria-label={t.copyTip} onClick={() => void copy(backup.path)} />
                  )}
                  {armed === backup.path ? (
                    <Button variant="danger" onClick={() => void remove(backup.path)}>
                      {t.delete}
                    </Button>
                  ) : (
                    <Button variant="ghost" icon={<Trash2 size={14} />} title={t.deleteTip} aria-label={t.deleteTip} onClick={() => setArmed(backup.path)} />
                  )}
                </div>
              </div>
            );
          })
        )}
      </Panel>

      {candidate !== null && candidateManifest !== null && (
        <RestoreDialog
          backup={candidate}
          manifest={candidateManifest}
          busy={busy === 'restore'}
          progress={progress}
          onCancel={() => setCandidate(null)}
          onRestore={() => void restore(candidate)}
        />
      )}
    </>
  );
}
