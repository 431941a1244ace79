// The session facts store: the start-up report, the system profile and the
// live statistics with their short histories.

import { batch, signal } from '@preact/signals';
import type { BootInfo } from '../api/session';
import { systemCommands, type LiveStats, type SystemInfo } from '../api/system';
import { timeout, type Disposable } from '../lib/disposables';

/** How many samples each history keeps. */
export const HISTORY_LENGTH = 48;

function appendKept(history: readonly number[], value: number): number[] {
  const next = history.length >= HISTORY_LENGTH ? history.slice(history.length - HISTORY_LENGTH + 1) : history.slice();
  next.push(value);
  return next;
}

/** The memory in use as a percentage, when the sample allows it. */
export function memoryPercent(sample: LiveStats): number | null {
  const total = sample.memTotalBytes;
  const available = sample.memAvailableBytes;
  if (typeof total !== 'number' || total === 0 || typeof available !== 'number') return null;
  return ((total - available) / total) * 100;
}

export class SystemStore {
  /** The `report` of `boot_status`, set once by the boot sequence. */
  readonly boot = signal<BootInfo | null>(null);
  /** The system profile, set once by the boot sequence. */
  readonly info = signal<SystemInfo | null>(null);
  /** The latest live sample. */
  readonly live = signal<LiveStats | null>(null);
  /** The last 48 processor loads, 0 to 100. */
  readonly cpuHistory = signal<number[]>([]);
  /** The last 48 memory-use percentages. */
  readonly memHistory = signal<number[]>([]);

  constructor(private readonly fetchLive: () => Promise<LiveStats> = systemCommands.liveStats) {}

  setBoot(report: BootInfo | null): void {
    this.boot.value = report;
  }

  setInfo(info: SystemInfo | null): void {
    this.info.value = info;
  }

  /** Takes one sample; a failed call is ignored and the previous sample stays. */
  async poll(): Promise<void> {
    let sample: LiveStats;
    try {
      sample = await this.fetchLive();
    } catch {
      return;
    }
    this.record(sample);
  }

  /** Stores a sample and extends the histories with what it holds. */
  record(sample: LiveStats): void {
    const memory = memoryPercent(sample);
    batch(() => {
      this.live.value = sample;
      if (typeof sample.cpuPercent === 'number') this.cpuHistory.value = appendKept(this.cpuHistory.value, sample.cpuPercent);
      if (memory !== null) this.memHistory.value = appendKept(this.memHistory.value, memory);
    });
  }
}

/** The store of this page. */
export const systemStore = new SystemStore();

/** Poll interval of the live statistics, in milliseconds. */
export const POLL_INTERVAL_MS = 2000;
export const LIGHT_POLL_INTERVAL_MS = 5000;

export interface PollingOptions {
  /** The interval to wait before the next tick, read before each wait. */
  interval: () => number;
  /** False while the page is hidden; such ticks are skipped. */
  visible?: () => boolean;
  store?: SystemStore;
}

function documentVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState === 'visible';
}

/**
 * Polls once at once, then after every interval while the page is visible.
 * A tick waits for the previous poll to finish, so slow replies never pile up.
 * Returns the function that stops the polling.
 */
export function startLivePolling({ interval, visible = documentVisible, store = systemStore }: PollingOptions): () => void {
  let stopped = false;
  let next: Disposable | undefined;
  const tick = async (first: boolean) => {
    if (first || visible()) await store.poll();
    if (!stopped) next = timeout(() => void tick(false), interval());
  };
  void tick(true);
  return () => {
    stopped = true;
    next?.dispose();
  };
}
