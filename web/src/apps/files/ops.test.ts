import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freeName, renameRange } from './naming';
import { DISMISS_CANCELLED_MS, DISMISS_DONE_MS, FileOps, statusLine, type FileJobEvent, type TransferJob, type TransferResult } from './ops';
import { offeredActions, type FileActionPlugin, type PluginFileAction } from './plugins';
import type { FileEntry } from './types';

function entry(name: string, more: Partial<FileEntry> = {}): FileEntry {
  return {
    name,
    path: `/f/${name}`,
    kind: 'file',
    isDir: false,
    size: 1,
    modified: null,
    hidden: false,
    mime: null,
    protection: 'none',
    linkTarget: null,
    brokenLink: false,
    executable: false,
    unsupportedName: false,
    ...more,
  };
}

describe('naming', () => {
  it.each([
    [['New folder', 'New folder 2', 'new folder 3'], 'New folder', '', 'New folder 3'],
    [['Other'], 'New folder', '', 'New folder'],
    [['Untitled.txt'], 'Untitled', '.txt', 'Untitled 2.txt'],
  ])('among %j the free name for %s%s is %s', (taken, base, ext, expected) => {
    expect(freeName(base, ext, taken)).toBe(expected);
  });

  it.each([
    ['report.final.pdf', false, 'report.final'],
    ['.bashrc', false, '.bashrc'],
    ['Makefile', false, 'Makefile'],
    ['photos.2024', true, 'photos.2024'],
  ])('renaming %s selects %s', (name, isDir, selected) => {
    const [start, end] = renameRange(name, isDir);
    expect(name.slice(start, end)).toBe(selected);
  });
});

describe('plugin actions', () => {
  const action = (id: string, more: Partial<PluginFileAction> = {}): PluginFileAction => ({
    id,
    title: id,
    panel: null,
    extensions: [],
    mimeTypes: [],
    multiple: false,
    ...more,
  });
  const plugin = (more: Partial<FileActionPlugin> = {}): FileActionPlugin => ({
    id: 'p',
    name: 'P',
    status: 'enabled',
    permissions: [{ id: 'files.read', granted: true }],
    fileActions: [action('csv', { extensions: ['CSV'], multiple: true }), action('images', { mimeTypes: ['image/*'] })],
    ...more,
  });
  const offered = (plugins: FileActionPlugin[], entries: FileEntry[]) => offeredActions(plugins, entries).map((o) => o.action.id);

  it.each([
    ['a csv file by extension', [entry('Data.csv')], ['csv']],
    ['a picture by its MIME family', [entry('cat', { mime: 'image/png' })], ['images']],
    ['two csv files for a multiple action only', [entry('a.csv'), entry('b.csv')], ['csv']],
    ['a folder never', [entry('x.csv', { isDir: true, kind: 'dir' })], []],
    ['a name whose only dot leads has no extension', [entry('.csv')], []],
    ['51 entries never', Array.from({ length: 51 }, (_, i) => entry(`${i}.csv`)), []],
    ['50 entries still', Array.from({ length: 50 }, (_, i) => entry(`${i}.csv`)), ['csv']],
    ['one mismatching entry leaves the action out', [entry('a.csv'), entry('b.txt')], []],
  ])('%s', (_, entries, expected) => {
    expect(offered([plugin()], entries)).toEqual(expected);
  });

  it('offers nothing of a plugin that is off or was not given files.read', () => {
    const files = [entry('a.csv')];
    expect(offered([plugin({ status: 'disabled' })], files)).toEqual([]);
    expect(offered([plugin({ permissions: [{ id: 'files.read', granted: false }] })], files)).toEqual([]);
  });
});

function job(more: Partial<TransferJob>): TransferJob {
  return {
    key: 'j1',
    op: 'copy',
    label: '“a”',
    dest: '/d',
    jobId: 1,
    phase: 'copying',
    doneBytes: 0,
    totalBytes: 0,
    doneItems: 0,
    totalItems: 0,
    current: null,
    state: 'running',
    startedAt: 0,
    report: null,
    error: null,
    ...more,
  };
}

const result = (more: Partial<TransferResult> = {}): TransferResult => ({
  jobId: 7,
  op: 'copy',
  done: 1,
  skipped: 0,
  failures: [],
  cancelled: false,
  created: ['/d/a'],
  bytes: 10,
  ...more,
});

describe('statusLine', () => {
  const MB = 1024 * 1024;
  it.each([
    [job({ phase: 'scanning', totalItems: 3 }), 0, 'Counting… 3 items'],
    [job({ phase: 'starting' }), 0, 'Getting ready…'],
    [job({ doneBytes: 1 * MB, totalBytes: 4 * MB }), 2000, '1.0 MB of 4.0 MB · 512 KB/s · 6 s left'],
    [job({ doneBytes: 1 * MB, totalBytes: 400 * MB }), 2000, '1.0 MB of 400 MB · 512 KB/s · 14 min left'],
    [job({ doneBytes: 1 * MB, totalBytes: 4 * MB }), 500, '1.0 MB of 4.0 MB'],
    [job({ phase: 'syncing', doneBytes: 4 * MB, totalBytes: 4 * MB }), 2000, 'Writing everything to the drive…'],
    [job({ doneItems: 2, totalItems: 5 }), 2000, '2 of 5 items'],
    [
      job({ state: 'done', report: result({ done: 2, skipped: 1, failures: [{ path: '/s/x', message: 'no' }] }) }),
      0,
      "2 done · 1 skipped · 1 couldn't be copied",
    ],
    [job({ state: 'done', op: 'move', report: result({ done: 0, failures: [{ path: '/s/x', message: 'no' }] }) }), 0, "0 done · 1 couldn't be moved"],
    [job({ state: 'done' }), 0, 'Done'],
    [job({ state: 'cancelled' }), 0, 'Cancelled — nothing half-copied was left behind'],
    [job({ state: 'failed', error: 'The drive is full.' }), 0, 'The drive is full.'],
    [job({ state: 'failed' }), 0, 'Failed'],
  ])('%o at %i ms reads %s', (shown, now, line) => {
    expect(statusLine(shown, now)).toBe(line);
  });
});

describe('FileOps jobs', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** A store whose transfers end after `ms` with the given result, sending `events` first. */
  function ops(ms: number, answer: TransferResult, events: FileJobEvent[] = [{ type: 'started', jobId: 7 }]) {
    const notify = vi.fn();
    const cancelJob = vi.fn(() => Promise.resolve(true));
    const store = new FileOps({
      notify,
      cancelJob,
      now: () => Date.now(),
      transfer: (_op, _sources, _dest, _policy, onEvent) =>
        new Promise((resolve) => {
          setTimeout(() => events.forEach(onEvent), 10);
          setTimeout(() => resolve(answer), ms);
        }),
    });
    return { store, notify, cancelJob };
  }

  it('posts nothing for a 1 s job and drops its row 2.5 s after it ended', async () => {
    const { store, notify } = ops(1000, result());
    const done = store.transfer('copy', ['/s/a'], '/d', 'skip');
    await vi.advanceTimersByTimeAsync(1000);
    expect(await done).toEqual(result());
    expect(store.jobs.value.map((j) => j.state)).toEqual(['done']);
    expect(notify).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(DISMISS_DONE_MS - 1);
    expect(store.jobs.value).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.jobs.value).toEqual([]);
    expect(store.changed.value).toEqual({ tick: 1, dirs: ['/d', '/s'] });
  });

  it('cancels only after the start is known and drops a cancelled row after 1.5 s', async () => {
    const { store, cancelJob } = ops(3000, result({ cancelled: true, done: 0 }));
    void store.transfer('move', ['/s/a', '/s/b'], '/d', 'skip');
    const key = store.jobs.value[0]!.key;
    expect(store.jobs.value[0]!.label).toBe('2 items');
    store.cancel(key);
    expect(cancelJob).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10);
    store.cancel(key);
    expect(cancelJob).toHaveBeenCalledWith(7);
    await vi.advanceTimersByTimeAsync(2990);
    expect(store.jobs.value.map((j) => j.state)).toEqual(['cancelled']);
    await vi.advanceTimersByTimeAsync(DISMISS_CANCELLED_MS);
    expect(store.jobs.value).toEqual([]);
  });

  it('keeps a job with failures and names the first one; a long job without posts its success', async () => {
    const failed = ops(500, result({ done: 1, failures: [{ path: '/s/b', message: 'Permission denied' }] }));
    void failed.store.transfer('copy', ['/s/a', '/s/b'], '/d', 'skip');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(failed.store.jobs.value.map((j) => j.state)).toEqual(['done']);
    expect(failed.notify).toHaveBeenCalledWith('Copied 1 of 2, 1 problem', 'b: Permission denied', 'warning');

    const slow = ops(2000, result({ bytes: 2048 }));
    void slow.store.transfer('move', ['/s/a'], '/d/Target', 'skip');
    await vi.advanceTimersByTimeAsync(2000);
    expect(slow.notify).toHaveBeenCalledWith('Moved “a”', '2.0 KB → Target', 'success');
  });
});
