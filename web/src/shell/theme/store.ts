// The page's one store of themes: the list `themes_list` gives, the theme
// last applied and the one the editor previews. It applies the current
// theme again whenever the list, the preview or the theme and accent
// settings change.

import { signal } from '@preact/signals';
import { themesCommands } from '../../api/themes';
import { errorText } from '../../lib/bridge';
import { settingsStore, type SettingsStore } from '../settings';
import { applyTheme as applyToRoot, defaultTheme, type AppliedTheme, type Theme } from './engine';

/** The id of the theme the desktop falls back to. */
export const FALLBACK_THEME_ID = 'midnight';

/** The theme whose id the setting names among `themes`; else the listed Midnight; else the built-in copy. */
export function currentTheme(themes: readonly Theme[], themeSetting: unknown): Theme {
  return (
    themes.find((t) => t.id === themeSetting) ?? themes.find((t) => t.id === FALLBACK_THEME_ID) ?? defaultTheme
  );
}

export interface ThemeStoreOptions {
  list?: () => Promise<Theme[]>;
  settings?: SettingsStore;
  apply?: (theme: Theme, accent: string) => AppliedTheme;
}

export class ThemeStore {
  readonly themes = signal<readonly Theme[]>([]);
  readonly loaded = signal(false);
  /** The text of the last failed load, or null. */
  readonly error = signal<string | null>(null);
  /** The theme last applied, or null. */
  readonly active = signal<Theme | null>(null);
  /** A theme being edited, shown in place of the current one, or null. */
  readonly preview = signal<Theme | null>(null);

  private readonly list: () => Promise<Theme[]>;
  private readonly settings: SettingsStore;
  private readonly apply: (theme: Theme, accent: string) => AppliedTheme;

  constructor(options: ThemeStoreOptions = {}) {
    this.list = options.list ?? (() => themesCommands.list());
    this.settings = options.settings ?? settingsStore;
    this.apply = options.apply ?? ((theme, accent) => applyToRoot(theme, accent));
  }

  /** Loads the list (a failure is kept as `error`, the list stays as it was) and applies again. */
  async load(): Promise<void> {
    try {
      const themes = await this.list();
      this.themes.value = Array.isArray(themes) ? themes : [];
      this.error.value = null;
    } catch (failure) {
      this.error.value = errorText(failure);
    }
    this.loaded.value = true;
    this.refresh();
  }

  setPreview(theme: Theme | null): void {
    this.preview.value = theme;
    this.refresh();
  }

  /** Applies the preview, else the current theme, with the stored accent. */
  refresh(): AppliedTheme {
    const theme = this.preview.peek() ?? currentTheme(this.themes.peek(), this.settings.read('appearance.theme'));
    const accent = this.settings.read('appearance.accent');
    const applied = this.apply(theme, typeof accent === 'string' ? accent : 'theme');
    if (this.active.peek() !== theme) this.active.value = theme;
    return applied;
  }
}

/** The store of this page. */
export const themeStore = new ThemeStore();
