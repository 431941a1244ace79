import { describe, expect, it } from 'vitest';
import { effect } from '@preact/signals';
import { SettingsStore } from '../src/shell/settings';
import type { Json } from '../src/lib/host';

/** A save whose reply the test gives. */
interface PendingSave {
  key: string;
  value: Json;
  resolve: () => void;
  reject: (error: Error) => void;
}

function storeWith(stored: Record<string, Json>) {
  const saves: PendingSave[] = [];
  const store = new SettingsStore(
    async () => stored,
    (key, value) =>
      new Promise<void>((resolve, reject) => {
        saves.push({ key, value, resolve, reject });
      }),
  );
  return { store, saves };
}

const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('reading settings', () => {
  it('reads defaults before the load, stored values after it, and the default for a stored null', async () => {
    const { store } = storeWith({ 'desktop.icons': null, 'clock.24h': false, 'dock.items': ['files'] });
    expect(store.read('clock.24h')).toBe(true);
    expect(store.loaded.value).toBe(false);
    await store.load();
    expect(store.loaded.value).toBe(true);
    expect(store.read('clock.24h')).toBe(false);
    expect(store.read('desktop.icons')).toBe(true);
    expect(store.stored$('desktop.icons')).toBeNull();
    expect(store.read('dock.items')).toEqual(['files']);
    expect(store.read('window.files')).toBeUndefined();
    expect(store.values).toEqual({ 'desktop.icons': null, 'clock.24h': false, 'dock.items': ['files'] });
  });

  it('leaves the values alone and rejects when the load fails', async () => {
    const store = new SettingsStore(
      () => Promise.reject(new Error('Your QuibOS drive is disconnected. Plug it back in to continue.')),
      async () => null,
    );
    await expect(store.load()).rejects.toThrow('Your QuibOS drive is disconnected.');
    expect(store.loaded.value).toBe(false);
    expect(store.read('files.view')).toBe('list');
  });

  it('wakes a reader of one key only when that key changes', async () => {
    const { store } = storeWith({});
    const seen: unknown[] = [];
    const stop = effect(() => void seen.push(store.read('dock.size')));
    void store.set('clock.24h', false);
    void store.set('dock.size', 'large');
    stop();
    expect(seen).toEqual(['medium', 'large']);
  });
});

describe('saving settings', () => {
  it('shows the new value at once and keeps it when the save fails', async () => {
    const { store, saves } = storeWith({});
    const saved = store.set('appearance.motion', false);
    expect(store.read('appearance.motion')).toBe(false);
    saves[0]!.reject(new Error('Your QuibOS drive is disconnected. Plug it back in to continue.'));
    await saved;
    expect(store.read('appearance.motion')).toBe(false);
    expect(store.lastError.value).toBe('Your QuibOS drive is disconnected. Plug it back in to continue.');
  });

  it('keeps the last error after later saves succeed', async () => {
    const { store, saves } = storeWith({});
    const first = store.set('a.b', 1);
    saves[0]!.reject(new Error('disk full'));
    await first;
    const second = store.set('a.b', 2);
    saves[1]!.resolve();
    await second;
    expect(store.lastError.value).toBe('disk full');
  });

  it('sends one save of a key at a time, and then only its newest value', async () => {
    const { store, saves } = storeWith({});
    const done = [store.set('appearance.scale', 1.1), store.set('appearance.scale', 1.25), store.set('appearance.scale', 1.5)];
    void store.set('dock.size', 'small');
    await turn();
    expect(saves.map((s) => [s.key, s.value])).toEqual([
      ['appearance.scale', 1.1],
      ['dock.size', 'small'],
    ]);
    saves[0]!.resolve();
    await turn();
    expect(saves.map((s) => s.value)).toEqual([1.1, 'small', 1.5]);
    saves[2]!.resolve();
    await Promise.all(done);
    expect(store.read('appearance.scale')).toBe(1.5);
  });
});
