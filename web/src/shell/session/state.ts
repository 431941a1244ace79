// The session dialogs' state: the shutdown confirmation's note, the
// goodbye screen, and the drive-lost overlay's view of the drive.

import { batch, signal } from '@preact/signals';
import { driveCommands, type DriveEvent, type DriveState } from '../../api/drive';
import type { NotificationLevel } from '../../api/notifications';
import { sessionCommands, type BusyStatus, type ShutdownReply } from '../../api/session';
import { errorText } from '../../lib/bridge';
import { DisposableStore, interval, timeout } from '../../lib/disposables';
import { unixNow } from '../../lib/format';

export const sessionTexts = {
  terminals: (n: number) =>
    `${n} terminal${n === 1 ? ' is' : 's are'} open — programs running in ${n === 1 ? 'it' : 'them'} will be stopped`,
  fileJobs: (n: number) =>
    `${n} copy or move ${n === 1 ? 'is' : 'are'} still running and will be cancelled (no half-copied files are left behind)`,
  backTitle: 'Your drive is back',
  backWrongTitle: "Your drive is back, but something's wrong",
  backFine: 'Everything reconnected and the database checked out fine.',
  backChecked: (integrity: string) =>
    `Reconnected, but the database check said: ${integrity}. If something looks wrong, restore a backup in Settings › Backup & restore.`,
  notRun: 'not run',
  shutdownFailed: (error: string) => `Shutdown failed: ${error}`,
  saving: 'Saving your session…',
  seeYou: 'See you on the next computer.',
  shutDownDone: 'QuibOS has shut down.',
  shutdownUnfinished: "Shutdown didn't finish",
  closingEject: 'Closing the database, syncing and ejecting the drive.',
  closing: 'Closing the database and syncing the drive.',
  removePill: "Remove the drive once your system confirms it's safe.",
};

/** The amber note of the confirmation: the sentences that apply, joined by ". " and closed by "."; null when none. */
export function busyNote(status: BusyStatus | null): string | null {
  if (!status) return null;
  const parts: string[] = [];
  if (status.terminals > 0) parts.push(sessionTexts.terminals(status.terminals));
  if (status.fileJobs > 0) parts.push(sessionTexts.fileJobs(status.fileJobs));
  return parts.length > 0 ? `${parts.join('. ')}.` : null;
}

/** The time since the drive went: whole seconds, never below 0; "9s" under a minute, else "1:15". */
export function waitingTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole}s`;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export interface Notice {
  title: string;
  body: string;
  level: NotificationLevel;
}

/** The notification of a drive that came back. */
export function returnNotice(event: DriveEvent): Notice {
  if (event.error) return { title: sessionTexts.backWrongTitle, body: event.error, level: 'error' };
  if (event.integrity === 'ok') return { title: sessionTexts.backTitle, body: sessionTexts.backFine, level: 'success' };
  return {
    title: sessionTexts.backTitle,
    body: sessionTexts.backChecked(event.integrity ?? sessionTexts.notRun),
    level: 'warning',
  };
}

/** The goodbye screen's state. */
export interface GoodbyeState {
  /** Whether an eject was asked for; once the reply is in, whether the reply says one was scheduled. */
  eject: boolean;
  message: string | null;
  done: boolean;
  /** The shutdown command failed: the screen says so and offers to quit. */
  failed: boolean;
}

/** Runs the shutdown the user confirmed, showing its progress through `show`. */
export async function runShutdown(
  eject: boolean,
  show: (state: GoodbyeState) => void,
  shutdown: (eject: boolean) => Promise<ShutdownReply> = sessionCommands.shutdown,
): Promise<void> {
  show({ eject, message: null, done: false, failed: false });
  try {
    const reply = await shutdown(eject);
    show({ eject: eject && reply.ejectScheduled === true, message: reply.message, done: true, failed: false });
  } catch (failure) {
    show({ eject, message: sessionTexts.shutdownFailed(errorText(failure)), done: true, failed: true });
  }
}

/** What the goodbye screen shows for a state, inside the program or in the preview. */
export interface GoodbyeView {
  heading: string;
  line: string;
  spinner: boolean;
  /** The green pill after an eject, inside the program. */
  pill: string | null;
  /** "Quit", after a failed shutdown. */
  quit: boolean;
  /** "Back to desktop (preview)", outside the program once done. */
  back: boolean;
}

export function goodbyeView(state: GoodbyeState, inside: boolean): GoodbyeView {
  const heading = !state.done
    ? sessionTexts.saving
    : state.failed
      ? sessionTexts.shutdownUnfinished
      : state.eject
        ? sessionTexts.seeYou
        : sessionTexts.shutDownDone;
  return {
    heading,
    line: state.message ?? (state.eject ? sessionTexts.closingEject : sessionTexts.closing),
    spinner: !state.done,
    pill: state.done && !state.failed && state.eject && inside ? sessionTexts.removePill : null,
    quit: state.done && state.failed,
    back: state.done && !inside,
  };
}

export interface DriveWatchOptions {
  status?: () => Promise<DriveState>;
  subscribe?: (callback: (event: DriveEvent) => void) => Promise<() => void>;
  restart?: () => Promise<string>;
  notify?: (notice: Notice) => void;
  /** The current time in unix seconds. */
  now?: () => number;
}

/** The drive as the drive-lost overlay sees it. */
export class DriveWatch {
  readonly state = signal<DriveState>({ state: 'connected' });
  /** Unix seconds, refreshed every second while the drive is not connected. */
  readonly now = signal(0);
  readonly busy = signal(false);
  readonly error = signal<string | null>(null);

  private readonly options: Required<DriveWatchOptions>;

  constructor(options: DriveWatchOptions = {}) {
    this.options = {
      status: options.status ?? driveCommands.status,
      subscribe: options.subscribe ?? driveCommands.subscribe,
      restart: options.restart ?? driveCommands.restartElsewhere,
      notify: options.notify ?? (() => {}),
      now: options.now ?? unixNow,
    };
    this.now.value = this.options.now();
  }

  /** Asks for the state, listens to the `drive` event and ticks the clock; returns the function that stops it all. */
  start(): () => void {
    const running = new DisposableStore();
    this.options.status().then(
      (state) => this.take(state),
      () => undefined,
    );
    this.options.subscribe((event) => this.onEvent(event)).then(
      (stop) => running.add(stop),
      () => undefined,
    );
    // Ticks on the clock's whole seconds, so the count turns when a second has passed since the loss.
    const tick = () => {
      if (this.state.peek().state !== 'connected') this.now.value = this.options.now();
    };
    const intoSecond = Math.round((this.options.now() * 1000) % 1000);
    running.add(
      timeout(() => {
        tick();
        running.add(interval(tick, 1000));
      }, 1000 - intoSecond),
    );
    return () => running.dispose();
  }

  private take(state: DriveState): void {
    batch(() => {
      this.state.value = state;
      this.now.value = this.options.now();
    });
  }

  onEvent(event: DriveEvent): void {
    batch(() => {
      this.take(event.status);
      this.error.value = null;
      this.busy.value = false;
    });
    if (event.status.state === 'connected') this.options.notify(returnNotice(event));
  }

  /** "Restart from there": on failure its text is shown and the buttons come back. */
  async restartElsewhere(): Promise<void> {
    batch(() => {
      this.busy.value = true;
      this.error.value = null;
    });
    try {
      await this.options.restart();
    } catch (failure) {
      batch(() => {
        this.error.value = errorText(failure);
        this.busy.value = false;
      });
    }
  }
}
