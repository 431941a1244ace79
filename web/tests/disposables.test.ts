import { afterEach, describe, expect, it, vi } from 'vitest';
import { disposable, DisposableStore, interval, listen, timeout } from '../src/lib/disposables';

afterEach(() => vi.useRealTimers());

describe('disposable store', () => {
  it('releases functions and disposables once each, the newest first', () => {
    const released: string[] = [];
    const store = new DisposableStore();
    store.add(() => released.push('listener'));
    store.add(disposable(() => released.push('channel')));
    store.add({ dispose: () => released.push('app') });
    store.dispose();
    store.dispose();
    expect(released).toEqual(['app', 'channel', 'listener']);
  });

  it('releases at once what arrives after it was disposed', async () => {
    const released: string[] = [];
    const store = new DisposableStore();
    let subscribed!: (remove: () => void) => void;
    const subscription = new Promise<() => void>((resolve) => (subscribed = resolve)).then((remove) => store.add(remove));
    store.dispose();
    store.add(() => released.push('late'));
    subscribed(() => released.push('subscription'));
    await subscription;
    expect(released).toEqual(['late', 'subscription']);
  });

  it('keeps releasing after one release throws, then throws the first failure', () => {
    const released: string[] = [];
    const store = new DisposableStore();
    store.add(() => released.push('first'));
    store.add(() => {
      throw new Error('second failed');
    });
    store.add(() => {
      throw new Error('third failed');
    });
    expect(() => store.dispose()).toThrow('third failed');
    expect(released).toEqual(['first']);
  });

  it('stops its timers and listeners when disposed', async () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const target = new EventTarget();
    const store = new DisposableStore();
    store.add(timeout(() => seen.push('timeout'), 100));
    store.add(timeout(() => seen.push('cancelled timeout'), 300));
    store.add(interval(() => seen.push('tick'), 120));
    store.add(listen(target, 'drive', () => seen.push('event')));
    await vi.advanceTimersByTimeAsync(250);
    target.dispatchEvent(new Event('drive'));
    store.dispose();
    target.dispatchEvent(new Event('drive'));
    store.add(timeout(() => seen.push('after dispose'), 10));
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual(['timeout', 'tick', 'tick', 'event']);
    expect(vi.getTimerCount()).toBe(0);
  });
});
