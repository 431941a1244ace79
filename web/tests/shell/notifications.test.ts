// The page's notifications: stored ones, local ones when storing fails, and
// the pop-ups.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Notification } from '../../src/api/notifications';
import { NotificationStore } from '../../src/shell/notifications';
import { SettingsStore } from '../../src/shell/settings';

const stored = (id: number, level: Notification['level'] = 'info'): Notification => ({
  id,
  title: `n${id}`,
  body: '',
  level,
  source: 'quibos',
  createdAt: 1_700_000_000,
  read: false,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function storeWith(values: Record<string, boolean> = {}, add = vi.fn(), markRead = vi.fn(async () => null)) {
  const settings = new SettingsStore(async () => values, async () => null);
  await settings.load();
  return new NotificationStore({ settings, add, markRead, list: async () => [stored(9), stored(8)], now: () => 1_700_000_123_456 });
}

describe('notifications', () => {
  it('shows a local notification with a negative id when it cannot be stored', async () => {
    const store = await storeWith({}, vi.fn().mockRejectedValue(new Error('Your QuibOS drive is disconnected. Plug it back in to continue.')));
    await store.push('Saved');
    await store.push('Copied', 'three files', 'success', 'files');
    expect(store.items.value).toEqual([
      { id: -1_700_000_123_456, title: 'Copied', body: 'three files', level: 'success', source: 'files', createdAt: 1_700_000_123, read: false },
    ]);
    // Both had the same id: the newer one took the older one's place.
    const other = await storeWith({}, vi.fn().mockRejectedValue(new Error('the database is closed for shutdown')));
    await other.push('Saved');
    expect(other.items.value[0]).toMatchObject({ title: 'Saved', body: 'the database is closed for shutdown', level: 'info', source: 'quibos' });
  });

  it('keeps the last four pop-ups, each for 5200 ms, errors for 9000 ms', async () => {
    const store = await storeWith();
    for (const n of [stored(1), stored(2), stored(3, 'error'), stored(4), stored(5)]) store.ingest(n);
    expect(store.toasts.value.map((n) => n.id)).toEqual([2, 3, 4, 5]);
    expect(store.items.value.map((n) => n.id)).toEqual([5, 4, 3, 2, 1]);
    vi.advanceTimersByTime(5200);
    expect(store.toasts.value.map((n) => n.id)).toEqual([3]);
    vi.advanceTimersByTime(3800);
    expect(store.toasts.value).toEqual([]);
  });

  it('shows no pop-up with notifications.toasts off, and loads the stored list', async () => {
    const store = await storeWith({ 'notifications.toasts': false });
    store.ingest(stored(1));
    expect(store.toasts.value).toEqual([]);
    await store.load();
    expect(store.items.value.map((n) => n.id)).toEqual([9, 8]);
  });

  it('times each pushed pop-up from its own arrival', async () => {
    let next = 0;
    const add = vi.fn(async (title: string, _body: string, level: Notification['level']) => ({ ...stored(++next, level), title }));
    const store = await storeWith({}, add);
    // Five pushes 100 ms apart; the third is an error.
    for (const level of ['info', 'info', 'error', 'info', 'info'] as const) {
      await store.push(`n${next + 1}`, '', level);
      vi.advanceTimersByTime(100);
    }
    expect(store.toasts.value.map((n) => n.id)).toEqual([2, 3, 4, 5]);
    // The second arrived at 100 ms and goes at 5300 ms; the fifth arrived at 400 ms.
    vi.advanceTimersByTime(5299 - 500);
    expect(store.toasts.value.map((n) => n.id)).toEqual([2, 3, 4, 5]);
    vi.advanceTimersByTime(1);
    expect(store.toasts.value.map((n) => n.id)).toEqual([3, 4, 5]);
    vi.advanceTimersByTime(5600 - 5300);
    expect(store.toasts.value.map((n) => n.id)).toEqual([3]);
    vi.advanceTimersByTime(9200 - 5600 - 1);
    expect(store.toasts.value.map((n) => n.id)).toEqual([3]);
    vi.advanceTimersByTime(1);
    expect(store.toasts.value).toEqual([]);
  });

  it('dismisses a pop-up at once; its timer later finds nothing', async () => {
    const store = await storeWith();
    store.ingest(stored(1));
    store.ingest(stored(2));
    store.dismissToast(1);
    expect(store.toasts.value.map((n) => n.id)).toEqual([2]);
    vi.advanceTimersByTime(5200);
    expect(store.toasts.value).toEqual([]);
  });

  it.each([
    ['marks everything read 1200 ms after the centre opens', 1200, false, true],
    ['marks nothing when the centre closes after 1000 ms', 1000, true, false],
  ])('%s', async (_name, openFor, closeEarly, marked) => {
    const markRead = vi.fn(async () => null);
    const store = await storeWith({}, vi.fn(), markRead);
    store.ingest(stored(1));
    const open = store.whileCentreOpen();
    await vi.advanceTimersByTimeAsync(openFor);
    if (closeEarly) open.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(markRead).toHaveBeenCalledTimes(marked ? 1 : 0);
    if (marked) expect(markRead).toHaveBeenCalledWith(null);
    expect(store.items.value.every((n) => n.read)).toBe(marked);
  });

  it('keeps the list when marking read or clearing fails', async () => {
    const failure = vi.fn().mockRejectedValue(new Error('Your QuibOS drive is disconnected. Plug it back in to continue.'));
    const settings = new SettingsStore(async () => ({}), async () => null);
    await settings.load();
    const store = new NotificationStore({ settings, markRead: failure, clear: failure });
    store.ingest(stored(1));
    await expect(store.markAllRead()).rejects.toThrow('disconnected');
    await expect(store.clear()).rejects.toThrow('disconnected');
    expect(store.items.value).toEqual([stored(1)]);
    // Opening the centre ignores the failure.
    store.whileCentreOpen();
    await vi.advanceTimersByTimeAsync(1200);
    expect(store.items.value).toEqual([stored(1)]);
  });
});
