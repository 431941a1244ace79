// Rules that the root of a page applies from the settings: light mode and
// its `data-perf` mark, the effects it turns off, the poll interval it
// slows, and the interface scale of the program's window.

import { computed, effect, type ReadonlySignal } from '@preact/signals';
import { systemCommands } from '../api/system';
import { insideProgram } from '../lib/bridge';
import { DisposableStore } from '../lib/disposables';
import { settingsStore, type SettingsStore } from './settings';
import { LIGHT_POLL_INTERVAL_MS, POLL_INTERVAL_MS, startLivePolling, systemStore, type SystemStore } from './system';

/** Scrollback lines a terminal keeps at most while light mode is on. */
export const LIGHT_SCROLLBACK_LINES = 2000;

export interface AppearanceRules {
  /** On for performance "light", or "auto" on a computer the profile calls low on resources. */
  light: ReadonlySignal<boolean>;
  /** Animations: the setting, and off in light mode. */
  motion: ReadonlySignal<boolean>;
  /** The cursor light: the setting, and off in light mode. */
  cursorGlow: ReadonlySignal<boolean>;
  /** The live statistics interval: 2000 ms, 5000 ms in light mode. */
  pollInterval: ReadonlySignal<number>;
}

export function appearanceRules(settings: SettingsStore, system: SystemStore): AppearanceRules {
  const light = computed(() => {
    const mode = settings.read('appearance.performance');
    return mode === 'light' || (mode === 'auto' && system.info.value?.lowResource === true);
  });
  return {
    light,
    motion: computed(() => !light.value && settings.read('appearance.motion') === true),
    cursorGlow: computed(() => !light.value && settings.read('appearance.cursorGlow') === true),
    pollInterval: computed(() => (light.value ? LIGHT_POLL_INTERVAL_MS : POLL_INTERVAL_MS)),
  };
}

/** The rules of this page. */
export const appearance = appearanceRules(settingsStore, systemStore);

/** The desktop's polling of the live statistics, at the interval light mode gives. */
export function startDesktopPolling(): () => void {
  return startLivePolling({ interval: () => appearance.pollInterval.peek() });
}

/** Terminal scrollback after the light-mode limit. */
export function effectiveScrollback(lines: number, light: boolean): number {
  return light ? Math.min(lines, LIGHT_SCROLLBACK_LINES) : lines;
}

/** The console label of a failed scale change. */
export const SCALE_FAILURE_LABEL = 'interface scale';

/**
 * The interface-scale rule: remembers the last scale applied, starting at 1,
 * and sends a new number only when it differs from that one. So the value 1
 * is not sent at start, and going back to 1 after another scale is.
 */
export function scaleApplier(send: (scale: number) => Promise<unknown>): (value: unknown) => void {
  let applied = 1;
  return (value) => {
    if (typeof value !== 'number' || value === applied) return;
    applied = value;
    send(value).catch((failure: unknown) => console.error(SCALE_FAILURE_LABEL, failure));
  };
}

export interface RootEffectsOptions {
  settings?: SettingsStore;
  rules?: AppearanceRules;
  /** The element that carries `data-perf`. */
  root?: { setAttribute(name: string, value: string): void };
  /** Whether the page runs inside the program (the scale is a window's, so only there). */
  inside?: boolean;
  setScale?: (scale: number) => Promise<unknown>;
  /** Re-applies the active theme; called whenever the theme or the accent setting changes. */
  applyTheme?: () => void;
}

/**
 * Installs what the root component of a page keeps applied: `data-perf`,
 * the interface scale and the theme. Returns the function that removes them.
 */
export function installRootEffects(options: RootEffectsOptions = {}): () => void {
  const settings = options.settings ?? settingsStore;
  const rules = options.rules ?? appearance;
  const root = options.root ?? document.documentElement;
  const inside = options.inside ?? insideProgram;
  const effects = new DisposableStore();
  effects.add(effect(() => root.setAttribute('data-perf', rules.light.value ? 'light' : 'full')));
  if (inside) {
    const apply = scaleApplier(options.setScale ?? systemCommands.setInterfaceScale);
    effects.add(effect(() => apply(settings.read('appearance.scale'))));
  }
  const applyTheme = options.applyTheme;
  if (applyTheme) {
    effects.add(
      effect(() => {
        settings.read('appearance.theme');
        settings.read('appearance.accent');
        applyTheme();
      }),
    );
  }
  return () => effects.dispose();
}
