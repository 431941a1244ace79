import { afterEach, describe, expect, it, vi } from 'vitest';
import { HISTORY_LENGTH, SystemStore, startLivePolling } from '../src/shell/system';
import type { LiveStats } from '../src/api';

function sample(cpuPercent: number | null, memTotalBytes: number | null = 1000, memAvailableBytes: number | null = 250): LiveStats {
  return { cpuPercent, memTotalBytes, memAvailableBytes, battery: null, online: true, storageFreeBytes: null };
}

describe('live samples', () => {
  it('keeps the newest 48 of 49 samples', () => {
    const store = new SystemStore();
    for (let i = 0; i < 49; i++) store.record(sample(i, 100, 100 - i));
    expect(store.cpuHistory.value).toHaveLength(HISTORY_LENGTH);
    expect(store.cpuHistory.value[0]).toBe(1);
    expect(store.cpuHistory.value.at(-1)).toBe(48);
    expect(store.memHistory.value).toHaveLength(HISTORY_LENGTH);
    expect(store.memHistory.value.at(-1)).toBe(48);
  });

  it.each([
    ['no processor load', sample(null), [10], [75, 75]],
    ['no memory total', sample(30, 0, 0), [10, 30], [75]],
    ['no memory reading', sample(30, null, null), [10, 30], [75]],
    ['a full sample', sample(30, 1000, 500), [10, 30], [75, 50]],
  ])('a sample with %s extends only what it can', (_what, next, cpu, mem) => {
    const store = new SystemStore();
    store.record(sample(10));
    store.record(next);
    expect(store.live.value).toBe(next);
    expect(store.cpuHistory.value).toEqual(cpu);
    expect(store.memHistory.value).toEqual(mem);
  });

  it('ignores a failed poll and keeps the previous sample', async () => {
    const first = sample(12);
    let fail = false;
    const store = new SystemStore(async () => {
      if (fail) throw new Error('the database is closed for shutdown');
      return first;
    });
    await store.poll();
    fail = true;
    await store.poll();
    expect(store.live.value).toBe(first);
    expect(store.cpuHistory.value).toEqual([12]);
  });
});

describe('polling', () => {
  afterEach(() => vi.useRealTimers());

  it('polls at once, then at the interval read before each wait, skipping hidden ticks', async () => {
    vi.useFakeTimers();
    let polls = 0;
    let visible = true;
    let interval = 2000;
    const store = new SystemStore(async () => {
      polls += 1;
      return sample(1);
    });
    const stop = startLivePolling({ store, interval: () => interval, visible: () => visible });
    await vi.advanceTimersByTimeAsync(0);
    expect(polls).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(polls).toBe(2);
    interval = 5000;
    await vi.advanceTimersByTimeAsync(2000);
    expect(polls).toBe(3);
    await vi.advanceTimersByTimeAsync(4999);
    expect(polls).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls).toBe(4);
    visible = false;
    await vi.advanceTimersByTimeAsync(10000);
    expect(polls).toBe(4);
    visible = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls).toBe(5);
    stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(polls).toBe(5);
  });
});
