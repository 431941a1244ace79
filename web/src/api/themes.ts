// Themes: the built-in and saved ones, and moving them in and out as files.

import { callCommand } from '../lib/bridge';

/** A theme as the theme commands give and take it. */
export interface Theme {
  formatVersion: number;
  /** A built-in id or the file name of a user theme; empty for a theme not saved yet. */
  id: string;
  name: string;
  mode: 'dark' | 'light' | string;
  /** "#" and six hexadecimal digits. */
  background: string;
  text: string;
  accent: string;
  /** 0.3 to 1. */
  glassOpacity: number;
  /** CSS pixels, 0 to 60. */
  blur: number;
  /** The theme's own wallpaper, or null for none. */
  wallpaper: string | null;
  builtin: boolean;
}

export const themesCommands = {
  /** The built-in themes, then the user's sorted by name. */
  list: () => callCommand<Theme[]>('themes_list'),
  /** Stores a new theme (empty or unknown id) or updates a user theme; gives the stored record. */
  save: (theme: Theme) => callCommand<Theme>('theme_save', { theme }),
  remove: (id: string) => callCommand<null>('theme_delete', { id }),
  /** Saves a theme file's text as a new theme. */
  importJson: (json: string) => callCommand<Theme>('theme_import', { json }),
  /** Writes the theme into My files' Themes folder; gives the file's path. */
  exportTheme: (id: string) => callCommand<string>('theme_export', { id }),
};
