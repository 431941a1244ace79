// What every Files window of the page shares: the clipboard, the copy and
// move jobs with their progress, and the change notice that makes each
// window showing a changed folder reload it.

import { signal } from '@preact/signals';
import { filesCommands, type ConflictPolicy, type TransferOp } from '../../api/files';
import type { NotificationLevel } from '../../api/notifications';
import { errorText } from '../../lib/bridge';
import { formatBytes } from '../../lib/format';
import { lastComponent, parentFolder } from '../../lib/paths';
import { showNotification } from '../../shell/notifications';

export interface FileClipboard {
  op: 'copy' | 'cut';
  paths: string[];
}

export interface ChangeNotice {
  tick: number;
  dirs: string[];
}

export interface TransferFailure {
  path: string;
  message: string;
}

export interface TransferResult {
  jobId: number;
  op: TransferOp;
  done: number;
  skipped: number;
  failures: TransferFailure[];
  cancelled: boolean;
  created: string[];
  bytes: number;
}

export type FileJobEvent =
  | { type: 'started'; jobId: number }
  | {
      type: 'progress';
      phase: string;
      doneBytes: number;
      totalBytes: number;
      doneItems: number;
      totalItems: number;
      current: string | null;
    };

export type JobState = 'running' | 'done' | 'cancelled' | 'failed';

export interface TransferJob {
  key: string;
  op: TransferOp;
  label: string;
  dest: string;
  jobId: number | null;
  phase: string;
  doneBytes: number;
  totalBytes: number;
  doneItems: number;
  totalItems: number;
  current: string | null;
  state: JobState;
  startedAt: number;
  report: TransferResult | null;
  error: string | null;
}

/** How long a finished job without problems stays listed, in milliseconds; a cancelled one less. */
export const DISMISS_DONE_MS = 2500;
export const DISMISS_CANCELLED_MS = 1500;
/** Jobs that end sooner than this post no success notification. */
export const QUIET_JOB_MS = 1500;

export const opsTexts = {
  moveFailed: "Couldn't move",
  copyFailed: "Couldn't copy",
  problems: (op: TransferOp, done: number, n: number, f: number) =>
    `${op === 'move' ? 'Moved' : 'Copied'} ${done} of ${n}, ${f} ${f === 1 ? 'problem' : 'problems'}`,
  finished: (op: TransferOp, label: string) => `${op === 'move' ? 'Moved' : 'Copied'} ${label}`,
  finishedText: (bytes: number, folder: string) => `${formatBytes(bytes)} → ${folder}`,
  failure: (failure: TransferFailure) => `${lastComponent(failure.path)}: ${failure.message}`,
  failed: 'Failed',
  cancelled: 'Cancelled — nothing half-copied was left behind',
  done: 'Done',
  counting: (n: number) => `Counting… ${n.toLocaleString()} items`,
  gettingReady: 'Getting ready…',
  syncing: 'Writing everything to the drive…',
  itemsOf: (done: number, total: number) => `${done.toLocaleString()} of ${total.toLocaleString()} items`,
};

/** “{name}” for one source, "{n} items" for several. */
export function jobLabel(sources: readonly string[]): string {
  return sources.length === 1 ? `“${lastComponent(sources[0]!)}”` : `${sources.length} items`;
}

/** The status line of a job at `now` (page clock, ms). */
export function statusLine(job: TransferJob, now: number): string {
  const t = opsTexts;
  if (job.state === 'failed') return job.error ?? t.failed;
  if (job.state === 'cancelled') return t.cancelled;
  if (job.state === 'done') {
    const report = job.report;
    if (!report) return t.done;
    const parts = [`${report.done.toLocaleString()} done`];
    if (report.skipped > 0) parts.push(`${report.skipped.toLocaleString()} skipped`);
    if (report.failures.length > 0)
      parts.push(`${report.failures.length.toLocaleString()} couldn't be ${job.op === 'move' ? 'moved' : 'copied'}`);
    return parts.join(' · ');
  }
  if (job.phase === 'starting' || job.phase === 'scanning')
    return job.totalItems > 0 ? t.counting(job.totalItems) : t.gettingReady;
  if (job.phase === 'syncing') return t.syncing;
  if (job.totalBytes > 0) {
    let line = `${formatBytes(job.doneBytes)} of ${formatBytes(job.totalBytes)}`;
    const seconds = (now - job.startedAt) / 1000;
    if (seconds >= 1 && job.doneBytes > 0) {
      const speed = job.doneBytes / seconds;
      line += ` · ${formatBytes(speed)}/s`;
      const left = (job.totalBytes - job.doneBytes) / speed;
      line += left < 60 ? ` · ${Math.ceil(left)} s left` : ` · ${Math.ceil(left / 60)} min left`;
    }
    return line;
  }
  return t.itemsOf(job.doneItems, job.totalItems);
}

/** The share of a running job done, 0 to 1: bytes, else items; at least 3 %, full while syncing. */
export function jobProgress(job: TransferJob): number {
  if (job.phase === 'syncing') return 1;
  const share =
    job.totalBytes > 0 ? job.doneBytes / job.totalBytes : job.totalItems > 0 ? job.doneItems / job.totalItems : 0;
  return Math.max(0.03, Math.min(1, share));
}

export interface FileOpsOptions {
  transfer?: (
    op: TransferOp,
    sources: string[],
    dest: string,
    policy: ConflictPolicy,
    onEvent: (event: FileJobEvent) => void,
  ) => Promise<TransferResult>;
  cancelJob?: (jobId: number) => Promise<unknown>;
  notify?: (title: string, body: string, level: NotificationLevel) => void;
  /** The page clock in milliseconds. */
  now?: () => number;
  later?: (run: () => void, ms: number) => void;
}

export class FileOps {
  readonly clipboard = signal<FileClipboard | null>(null);
  readonly changed = signal<ChangeNotice>({ tick: 0, dirs: [] });
  readonly jobs = signal<TransferJob[]>([]);

  private nextKey = 1;
  private readonly callTransfer: NonNullable<FileOpsOptions['transfer']>;
  private readonly callCancel: NonNullable<FileOpsOptions['cancelJob']>;
  private readonly notify: NonNullable<FileOpsOptions['notify']>;
  readonly now: () => number;
  private readonly later: NonNullable<FileOpsOptions['later']>;

  constructor(options: FileOpsOptions = {}) {
    this.callTransfer =
      options.transfer ??
      ((op, sources, dest, policy, onEvent) =>
        filesCommands.transfer<TransferResult, FileJobEvent>(op, sources, dest, policy, onEvent));
    this.callCancel = options.cancelJob ?? ((jobId) => filesCommands.cancelJob(jobId));
    this.notify = options.notify ?? showNotification;
    this.now = options.now ?? (() => Date.now());
    this.later = options.later ?? ((run, ms) => void setTimeout(run, ms));
  }

  setClipboard(value: FileClipboard | null): void {
    this.clipboard.value = value;
  }

  /** Tells every window that these folders changed. */
  markChanged(dirs: string[]): void {
    this.changed.value = { tick: this.changed.value.tick + 1, dirs };
  }

  private update(key: string, fields: Partial<TransferJob>): void {
    this.jobs.value = this.jobs.value.map((job) => (job.key === key ? { ...job, ...fields } : job));
  }

  /** Runs a copy or move as a job of the list; resolves with its result, or null when the call failed. */
  async transfer(op: TransferOp, sources: string[], dest: string, policy: ConflictPolicy): Promise<TransferResult | null> {
    const key = `j${this.nextKey++}`;
    const startedAt = this.now();
    const job: TransferJob = {
      key,
      op,
      label: jobLabel(sources),
      dest,
      jobId: null,
      phase: 'starting',
      doneBytes: 0,
      totalBytes: 0,
      doneItems: 0,
      totalItems: 0,
      current: null,
      state: 'running',
      startedAt,
      report: null,
      error: null,
    };
    this.jobs.value = [...this.jobs.value, job];
    const changedDirs = [dest, ...sources.map(parentFolder)];
    try {
      const result = await this.callTransfer(op, sources, dest, policy, (event) => {
        if (event.type === 'started') this.update(key, { jobId: event.jobId });
        else if (event.type === 'progress') {
          const { phase, doneBytes, totalBytes, doneItems, totalItems, current } = event;
          this.update(key, { phase, doneBytes, totalBytes, doneItems, totalItems, current });
        }
      });
      const cancelled = result.cancelled === true;
      this.update(key, { state: cancelled ? 'cancelled' : 'done', phase: 'done', report: result });
      const failures = Array.isArray(result.failures) ? result.failures : [];
      if (failures.length > 0) {
        this.notify(opsTexts.problems(op, result.done, sources.length, failures.length), opsTexts.failure(failures[0]!), 'warning');
      } else {
        if (!cancelled && this.now() - startedAt > QUIET_JOB_MS)
          this.notify(opsTexts.finished(op, job.label), opsTexts.finishedText(result.bytes, lastComponent(dest)), 'success');
        this.later(() => this.dismiss(key), cancelled ? DISMISS_CANCELLED_MS : DISMISS_DONE_MS);
      }
      return result;
    } catch (failure) {
      const text = errorText(failure);
      this.update(key, { state: 'failed', phase: 'done', error: text });
      this.notify(op === 'move' ? opsTexts.moveFailed : opsTexts.copyFailed, text, 'error');
      return null;
    } finally {
      this.markChanged(changedDirs);
    }
  }

  /** Asks the core to end a job; nothing before its start is known. */
  cancel(key: string): void {
    const job = this.jobs.value.find((j) => j.key === key);
    if (job?.jobId === null || job?.jobId === undefined) return;
    void this.callCancel(job.jobId).catch(() => {});
  }

  dismiss(key: string): void {
    this.jobs.value = this.jobs.value.filter((job) => job.key !== key);
  }
}

/** The store of this page. */
export const fileOps = new FileOps();
