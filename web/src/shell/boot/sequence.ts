// The boot sequence: the root of the page. It walks through five start-up
// steps while it loads the page's state from the system, each step shown
// for at least a minimum time, then lets the desktop in; any failure of
// the first four steps ends on the failure screen.

import { batch, signal } from '@preact/signals';
import type { NotificationLevel } from '../../api/notifications';
import type { BootInfo, BootStatus, StorageInfo } from '../../api/session';
import type { SystemInfo } from '../../api/system';
import { errorText } from '../../lib/bridge';
import { formatBytes } from '../../lib/format';

export type BootPhase = 'boot' | 'leaving' | 'ready' | 'error';

export type BootStepState = 'pending' | 'active' | 'done' | 'error';

export interface BootStep {
  label: string;
  state: BootStepState;
  detail: string | null;
}

export const bootTexts = {
  steps: [
    'Locating QuibOS drive',
    'Checking storage',
    'Loading your preferences',
    'Reading system profile',
    'Starting desktop',
  ] as const,
  failed: 'failed',
  locationOnly: 'location only',
  free: (free: string) => `${free} free`,
  unknownError: 'Unknown startup error.',
  recoveredTitle: 'Recovered from an unexpected shutdown',
  recoveredBody: (integrity: string) =>
    `The last session didn't close cleanly (the drive may have been removed). Database check: ${integrity}.`,
  notRun: 'not run',
  backupSavedTitle: 'Automatic backup saved',
  backupSavedBody: (name: string) => `${name} is in the backups folder on your drive.`,
  backupFailedTitle: 'Automatic backup failed',
  /** The console label of an automatic backup that this build cannot make yet. */
  backupUnavailable: 'automatic backup',
};

/** Each step lasts at least this long, even when its work is faster. */
export const MIN_STEP_MS = 170;
/** From "leaving" to "ready": the boot screen's fade, with the boot sequence on. */
export const LEAVE_MS = 650;
/** How long after the desktop is ready the automatic backup is checked. */
export const AUTO_BACKUP_DELAY_MS = 45_000;

/** The program's answer to a command that this build does not have. */
const notFound = (name: string) => `Command ${name} not found`;

/** Step 2's detail: "{fsType} · {device} · {free} free", the mount point in place of a missing device. */
export function storageDetail(storage: StorageInfo | null): string {
  if (!storage) return bootTexts.locationOnly;
  return [storage.fsType, storage.device ?? storage.mountPoint, bootTexts.free(formatBytes(storage.freeBytes))].join(' · ');
}

/** Step 4's detail: the system, the desktop and the display server, without missing parts or "unknown". */
export function systemDetail(info: SystemInfo): string {
  const server = info.display?.server;
  return [info.osName, info.desktop, server === 'unknown' ? null : server]
    .filter((part): part is string => typeof part === 'string' && part !== '')
    .join(' · ');
}

/** What an automatic backup answers: a backup with its name, or nothing. */
export interface AutoBackup {
  name: string;
}

/** What the sequence does its work with. */
export interface BootDeps {
  bootStatus(): Promise<BootStatus>;
  /** Inside the program only: closes the terminals an earlier page left. */
  closeTerminals?(): Promise<unknown>;
  keepReport(report: BootInfo): void;
  loadSettings(): Promise<void>;
  /** Loads the themes and applies the current one; resolves with its name; never rejects. */
  loadThemes(): Promise<string>;
  /** Whether `appearance.bootSequence` is on (read after the settings are loaded). */
  bootSequenceOn(): boolean;
  systemInfo(): Promise<SystemInfo>;
  keepSystemInfo(info: SystemInfo): void;
  loadNotifications(): Promise<void>;
  /** Never rejects. */
  loadPlugins(): Promise<void>;
  notify(title: string, body: string, level: NotificationLevel): Promise<void>;
  autoBackup(): Promise<AutoBackup | null>;
  /** Whether `welcome.seen` is on. */
  welcomeSeen(): boolean;
  openWelcome(): void;
  /** The host file drop inside the program, the preview's address parameters outside it. */
  setUpDesktop(): void;
  sleep?(ms: number): Promise<void>;
  /** Calls `callback` after `ms`. */
  later?(callback: () => void, ms: number): void;
  log?(label: string, detail: unknown): void;
}

function freshSteps(): BootStep[] {
  return bootTexts.steps.map((label) => ({ label, state: 'pending', detail: null }));
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class BootSequence {
  readonly phase = signal<BootPhase>('boot');
  readonly steps = signal<readonly BootStep[]>(freshSteps());
  readonly errorText = signal<string | null>(null);

  private readonly sleep: (ms: number) => Promise<void>;
  private readonly later: (callback: () => void, ms: number) => void;
  private readonly log: (label: string, detail: unknown) => void;

  constructor(private readonly deps: BootDeps) {
    this.sleep = deps.sleep ?? defaultSleep;
    this.later = deps.later ?? ((callback, ms) => void setTimeout(callback, ms));
    this.log = deps.log ?? ((label, detail) => console.error(label, detail));
  }

  private mark(index: number, state: BootStepState, detail: string | null = null): void {
    this.steps.value = this.steps.peek().map((step, i) => (i === index ? { ...step, state, detail } : step));
  }

  /** Marks the step active, waits for its work and the minimum time, marks it done with the detail of its result. */
  private async step<T>(index: number, minimum: number, work: () => Promise<T>, detail: (result: T) => string | null): Promise<T> {
    this.mark(index, 'active');
    let result: T;
    try {
      [result] = await Promise.all([work(), this.sleep(minimum)]);
    } catch (failure) {
      this.mark(index, 'error', bootTexts.failed);
      throw failure;
    }
    this.mark(index, 'done', detail(result));
    return result;
  }

  /** Runs the sequence from its first step; never rejects. "Try again" calls it once more. */
  async run(): Promise<void> {
    batch(() => {
      this.phase.value = 'boot';
      this.errorText.value = null;
      this.steps.value = freshSteps();
    });
    const deps = this.deps;
    let minimum = MIN_STEP_MS;
    try {
      const report = await this.step(
        0,
        minimum,
        async () => {
          const status = await deps.bootStatus();
          if (!status.ok || !status.report) throw new Error(status.error || bootTexts.unknownError);
          return status.report;
        },
        (r) => r.root,
      );
      deps.keepReport(report);
      // A reloaded page cannot reach the terminals an earlier one started.
      if (deps.closeTerminals) void deps.closeTerminals().catch(() => undefined);
      await this.step(1, minimum, async () => report.storage, storageDetail);
      await this.step(
        2,
        minimum,
        async () => {
          await deps.loadSettings();
          return deps.loadThemes();
        },
        (name) => name,
      );
      const on = deps.bootSequenceOn();
      if (!on) minimum = 0;
      const info = await this.step(3, minimum, () => deps.systemInfo(), systemDetail);
      deps.keepSystemInfo(info);
      await this.step(
        4,
        minimum,
        async () => {
          await deps.loadNotifications().catch(() => undefined);
          await deps.loadPlugins();
        },
        () => null,
      );
      this.phase.value = 'leaving';
      const ready = () => {
        if (this.phase.peek() === 'leaving') this.phase.value = 'ready';
        this.later(() => void this.checkBackup(), AUTO_BACKUP_DELAY_MS);
      };
      // Without the boot sequence the desktop shows at once, without the fade's pause.
      if (on) this.later(ready, LEAVE_MS);
      else ready();
      void this.announce(report);
      if (report.firstRun || !deps.welcomeSeen()) deps.openWelcome();
      deps.setUpDesktop();
    } catch (failure) {
      batch(() => {
        this.errorText.value = errorText(failure);
        this.phase.value = 'error';
      });
    }
  }

  /** The recovery notice after an unclean end, then each drive warning, in this order. */
  private async announce(report: BootInfo): Promise<void> {
    if (report.uncleanPrevious) {
      const integrity = report.integrity;
      await this.deps.notify(
        bootTexts.recoveredTitle,
        bootTexts.recoveredBody(integrity ?? bootTexts.notRun),
        integrity === 'ok' ? 'warning' : 'error',
      );
    }
    for (const warning of report.warnings ?? []) await this.deps.notify(warning.title, warning.detail, 'warning');
  }

  private async checkBackup(): Promise<void> {
    let backup: AutoBackup | null;
    try {
      backup = await this.deps.autoBackup();
    } catch (failure) {
      const text = errorText(failure);
      // A build without automatic backups says so once, in the console.
      if (text === notFound('backup_auto_check')) this.log(bootTexts.backupUnavailable, text);
      else await this.deps.notify(bootTexts.backupFailedTitle, text, 'warning');
      return;
    }
    if (backup && typeof backup.name === 'string') {
      await this.deps.notify(bootTexts.backupSavedTitle, bootTexts.backupSavedBody(backup.name), 'success');
    }
  }
}
