// The page's settings store: every preference the pages read, loaded once
// with `settings_get_all`, changed optimistically and saved with
// `settings_set`, over the defaults the pages assume for absent values.

import { batch, signal, type Signal } from '@preact/signals';
import { settingsCommands } from '../api/settings';
import { errorText } from '../lib/bridge';
import type { Json } from '../lib/host';
import { defaults as shellDefaults } from './defaults';

/** A table of setting defaults: each key with the value a page assumes for it. */
export type SettingTable = Readonly<Record<string, Json>>;

type Widen<T> = T extends boolean ? boolean : T extends number ? number : T extends string ? string : T;

/** The types a page reads for the keys of a defaults table. */
export type SettingTypesOf<T extends SettingTable> = { -readonly [K in keyof T]: Widen<T[K]> };

/**
 * Every key of the defaults table with the type a page reads for it: the
 * shell's keys, and those each app adds beside its own table
 * (apps/<app>/defaults.ts).
 */
export interface SettingTypes extends SettingTypesOf<typeof shellDefaults> {}

export type SettingKey = keyof SettingTypes & string;

/** The type a page reads for a key of the defaults table. */
export type SettingValue<K extends SettingKey> = SettingTypes[K];

/**
 * The defaults of the apps, each from its own folder's defaults.ts, so an
 * app brings its settings with its folder.
 */
export const appDefaults = import.meta.glob<SettingTable>('../apps/*/defaults.ts', { eager: true, import: 'defaults' });

/** What a page assumes when the store holds no value, or null, for a key: the shell's and every app's defaults. */
export const settingDefaults = Object.assign({}, shellDefaults, ...Object.values(appDefaults)) as {
  readonly [K in SettingKey]: SettingValue<K>;
};

function hasDefault(key: string): key is SettingKey {
  return Object.prototype.hasOwnProperty.call(settingDefaults, key);
}

/** A stored value, or the key's default when the store holds none or null. */
function withDefault(key: string, stored: Json | undefined): Json | undefined {
  if (stored !== undefined && stored !== null) return stored;
  return hasDefault(key) ? settingDefaults[key] : undefined;
}

/** Sends one value; the store's own road is `settings_set`, tests may give another. */
export type SettingSender = (key: string, value: Json) => Promise<unknown>;

/** The saves of one key: one in flight at a time, the newest value waiting behind it. */
interface KeySaves {
  waiting: { value: Json } | null;
  done: Promise<void>;
}

export class SettingsStore {
  /** True after the first successful load. */
  readonly loaded = signal(false);
  /** The text of the last failed save; never cleared during the page's life. */
  readonly lastError = signal<string | null>(null);

  private readonly stored = new Map<string, Signal<Json | undefined>>();
  private readonly saves = new Map<string, KeySaves>();

  constructor(
    private readonly loadAll: () => Promise<Record<string, Json>> = settingsCommands.settingsGetAll,
    private readonly send: SettingSender = settingsCommands.settingsSet,
  ) {}

  /** Every stored key with its raw value; empty until loaded. */
  get values(): Record<string, Json> {
    const out: Record<string, Json> = {};
    for (const [key, entry] of this.stored) {
      const value = entry.value;
      if (value !== undefined) out[key] = value;
    }
    return out;
  }

  private entry(key: string): Signal<Json | undefined> {
    let entry = this.stored.get(key);
    if (!entry) {
      entry = signal<Json | undefined>(undefined);
      this.stored.set(key, entry);
    }
    return entry;
  }

  /** The raw stored value (undefined when absent). Read inside a component or computed, it subscribes to the key. */
  stored$(key: string): Json | undefined {
    return this.entry(key).value;
  }

  /** The value a page uses: stored, else the default. */
  read(key: string): Json | undefined {
    return withDefault(key, this.entry(key).value);
  }

  /** Replaces every value with what the system holds; a failure rejects to the caller. */
  async load(): Promise<void> {
    const all = await this.loadAll();
    batch(() => {
      for (const [key, entry] of this.stored) {
        if (!Object.prototype.hasOwnProperty.call(all, key)) entry.value = undefined;
      }
      for (const [key, value] of Object.entries(all)) this.entry(key).value = value;
      this.loaded.value = true;
    });
  }

  /**
   * Shows the new value at once and saves it. Saves of one key go out one at
   * a time, and only the newest waiting value is sent next, so the system
   * ends up holding the value the page shows even when replies come back out
   * of order. A failure sets `lastError` and keeps the value shown. The
   * promise settles when the value has been sent; it never rejects.
   */
  set(key: string, value: Json): Promise<void> {
    this.entry(key).value = value;
    const saves = this.saves.get(key);
    if (saves) {
      saves.waiting = { value };
      return saves.done;
    }
    const fresh: KeySaves = { waiting: { value }, done: Promise.resolve() };
    fresh.done = this.drain(key, fresh);
    this.saves.set(key, fresh);
    return fresh.done;
  }

  private async drain(key: string, saves: KeySaves): Promise<void> {
    while (saves.waiting) {
      const { value } = saves.waiting;
      saves.waiting = null;
      try {
        await this.send(key, value);
      } catch (failure) {
        this.lastError.value = errorText(failure);
      }
    }
    this.saves.delete(key);
  }
}

/** The store of this page. */
export const settingsStore = new SettingsStore();

/** A setting's value, once, outside any component: the stored value or the default. */
export function readSetting<K extends SettingKey>(key: K): SettingValue<K>;
export function readSetting(key: string): Json | undefined;
export function readSetting(key: string): Json | undefined {
  return settingsStore.read(key);
}

/** The raw stored value without the default (undefined when absent). */
export function readStoredSetting(key: string): Json | undefined {
  return settingsStore.stored$(key);
}

/**
 * For components: the current value and a setter. The component redraws
 * when that key's value changes.
 */
export function useSetting<K extends SettingKey>(key: K): [SettingValue<K>, (value: SettingValue<K>) => Promise<void>];
export function useSetting(key: string): [Json | undefined, (value: Json) => Promise<void>];
export function useSetting(key: string): [Json | undefined, (value: Json) => Promise<void>] {
  // Reading the key's signal during render subscribes the component to it.
  const value = settingsStore.read(key);
  return [value, (next: Json) => settingsStore.set(key, next)];
}
