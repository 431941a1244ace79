// The theme commands in the design preview: the seven built-in themes and
// the user's own kept in memory, with the program's checks, id and slug
// rules, limit and texts, so the Appearance page behaves as in the program.

import type { Theme } from '../../src/api/themes';
import type { Json } from '../../src/lib/host';
import type { Args, Handlers } from '../host';
import type { PreviewContext } from '../index';
import { PREVIEW_SETTINGS_KEY } from './settings';
import { SAMPLE_ROOT } from '../sample';

const MAX_USER_THEMES = 200;
const MAX_THEME_BYTES = 65536;

const builtin = (
  id: string,
  name: string,
  mode: string,
  background: string,
  text: string,
  accent: string,
  glassOpacity: number,
  blur: number,
  wallpaper: string,
): Theme => ({ formatVersion: 1, id, name, mode, background, text, accent, glassOpacity, blur, wallpaper, builtin: true });

export const builtinThemes: readonly Theme[] = [
  builtin('midnight', 'Midnight', 'dark', '#060509', '#e4e2ee', '#8b5cf6', 0.62, 28, 'aurora'),
  builtin('graphite', 'Graphite', 'dark', '#0a0a0b', '#e6e6e9', '#38bdf8', 0.7, 24, 'void'),
  builtin('deep-sea', 'Deep sea', 'dark', '#03101a', '#dbeaf3', '#22d3ee', 0.6, 30, 'horizon'),
  builtin('ember', 'Ember', 'dark', '#0e0705', '#f1e4dc', '#f97316', 0.64, 28, 'nebula'),
  builtin('daylight', 'Daylight', 'light', '#f4f3f8', '#1c1a26', '#7c3aed', 0.72, 30, 'daybreak'),
  builtin('paper', 'Paper', 'light', '#f6f1e7', '#2a241b', '#b45309', 0.8, 20, 'dune'),
  builtin('high-contrast', 'High contrast', 'dark', '#000000', '#ffffff', '#facc15', 1.0, 0, 'void'),
];

const isBuiltinId = (id: string) => builtinThemes.some((t) => t.id === id);
const isThemeId = (id: string) => /^[a-z0-9-]{1,48}$/.test(id);

/** The id stem of a name: lower-cased, non-alphanumerics to "-", collapsed, cut to 32 bytes; "theme" when empty. */
export function themeSlug(name: string): string {
  const slug = name
    .toLowerCase()
    .replace(/[^a-zA-Z0-9]/gu, '-')
    .split('-')
    .filter((piece) => piece !== '')
    .join('-')
    .slice(0, 32);
  return slug === '' ? 'theme' : slug;
}

function luminance(colour: string): number {
  const channel = (at: number) => {
    const s = parseInt(colour.slice(at, at + 2), 16) / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

// The Unicode White_Space characters.
const WHITE_SPACE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/gu;

/** The program's checks in their order: the cleaned theme, or the first failure's sentence thrown. */
function validate(input: Theme): Theme {
  const name = String(input.name).replace(WHITE_SPACE, '').replace(/[\u0000-\u001f\u007f-\u009f]/gu, '');
  const length = [...name].length;
  if (length === 0 || length > 40) throw 'the theme name must be 1–40 characters';
  if (input.formatVersion > 1) throw 'this theme was made by a newer QuibOS';
  if (input.mode !== 'dark' && input.mode !== 'light') throw 'mode must be “dark” or “light”';
  const colours: Record<'background' | 'text' | 'accent', string> = { background: '', text: '', accent: '' };
  for (const key of ['background', 'text', 'accent'] as const) {
    const colour = String(input[key]).replace(/[A-Z]/g, (c) => c.toLowerCase());
    if (!/^#[0-9a-f]{6}$/.test(colour)) throw `${key} must be a colour like #1a2b3c`;
    colours[key] = colour;
  }
  const lb = luminance(colours.background);
  const lt = luminance(colours.text);
  if (input.mode === 'dark' && !(lt > lb)) throw 'a dark theme needs a dark background and light text';
  if (input.mode === 'light' && !(lt <= lb)) throw 'a light theme needs a light background and dark text';
  if ((Math.max(lb, lt) + 0.05) / (Math.min(lb, lt) + 0.05) < 7) {
    throw "the text isn't readable enough on that background (it needs more contrast)";
  }
  const glass = input.glassOpacity;
  if (!Number.isFinite(glass) || glass < 0.3 || glass > 1) throw 'glass opacity must be between 0.3 and 1';
  if (input.blur > 60) throw 'blur must be 0–60';
  const wallpaper =
    typeof input.wallpaper === 'string' && /^[A-Za-z0-9.:-]{1,40}$/.test(input.wallpaper) ? input.wallpaper : null;
  return { ...input, ...colours, name, formatVersion: 1, wallpaper, builtin: false };
}

const REQUIRED = ['name', 'mode', 'background', 'text', 'accent', 'glassOpacity', 'blur'] as const;

/** A theme argument or file as the program reads it; throws the reader's reason. */
function readTheme(value: unknown, text?: string): Theme {
  const at = () => {
    if (text === undefined) return '';
    const end = text.trimEnd();
    const lines = end.split('\n');
    return ` at line ${lines.length} column ${lines[lines.length - 1]?.length ?? 0}`;
  };
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw `invalid type: ${Array.isArray(value) ? 'sequence' : typeof value}, expected struct Theme${at()}`;
  }
  const record = value as Record<string, unknown>;
  for (const key of REQUIRED) if (!(key in record)) throw `missing field \`${key}\`${at()}`;
  const texts = ['name', 'mode', 'background', 'text', 'accent'] as const;
  for (const key of texts) if (typeof record[key] !== 'string') throw `invalid type for \`${key}\`, expected a string${at()}`;
  const blur = record.blur;
  if (typeof blur !== 'number' || !Number.isInteger(blur) || blur < 0) throw `invalid value for \`blur\`, expected u32${at()}`;
  if (typeof record.glassOpacity !== 'number') throw `invalid type for \`glassOpacity\`, expected f64${at()}`;
  const formatVersion = record.formatVersion ?? 1;
  if (typeof formatVersion !== 'number' || !Number.isInteger(formatVersion) || formatVersion < 0) {
    throw `invalid value for \`formatVersion\`, expected u32${at()}`;
  }
  const wallpaper = record.wallpaper ?? null;
  if (wallpaper !== null && typeof wallpaper !== 'string') throw `invalid type for \`wallpaper\`, expected a string${at()}`;
  const id = record.id ?? '';
  if (typeof id !== 'string') throw `invalid type for \`id\`, expected a string${at()}`;
  return {
    formatVersion,
    id,
    name: record.name as string,
    mode: record.mode as string,
    background: record.background as string,
    text: record.text as string,
    accent: record.accent as string,
    glassOpacity: record.glassOpacity,
    blur,
    wallpaper: wallpaper as string | null,
    builtin: false,
  };
}

export function themesHandlers({ storage }: PreviewContext): Handlers {
  /** The user's themes by id, in the order they were made. */
  const saved = new Map<string, Theme>();
  const exported = new Set<string>();

  const list = (): Theme[] => {
    const users = [...saved.values()].sort((a, b) => {
      const ka = a.name.toLowerCase();
      const kb = b.name.toLowerCase();
      return ka < kb ? -1 : ka > kb ? 1 : 0;
    });
    return [...builtinThemes.map((t) => ({ ...t })), ...users.map((t) => ({ ...t }))];
  };

  const save = (theme: Theme): Theme => {
    const valid = validate(theme);
    if (isThemeId(valid.id) && !isBuiltinId(valid.id) && saved.has(valid.id)) {
      saved.set(valid.id, valid);
      return { ...valid };
    }
    const slug = themeSlug(valid.name);
    let id = slug;
    for (let n = 2; isBuiltinId(id) || saved.has(id); n += 1) id = `${slug}-${n}`;
    if (saved.size >= MAX_USER_THEMES) throw 'you have too many themes; delete some first';
    const stored = { ...valid, id };
    saved.set(id, stored);
    return { ...stored };
  };

  return {
    themes_list: () => list(),
    theme_save: ({ theme }: Args) => save(readTheme(theme)),
    theme_delete: ({ id }: Args) => {
      const key = String(id);
      if (isBuiltinId(key)) throw "built-in themes can't be deleted";
      if (!isThemeId(key)) throw 'invalid theme id';
      saved.delete(key);
      try {
        const settings = JSON.parse(storage.getItem(PREVIEW_SETTINGS_KEY) ?? '{}') as Record<string, Json>;
        if (settings['appearance.theme'] === key) {
          settings['appearance.theme'] = 'midnight';
          storage.setItem(PREVIEW_SETTINGS_KEY, JSON.stringify(settings));
        }
      } catch {
        // Unreadable stored settings: nothing names the theme.
      }
      return null;
    },
    theme_import: ({ json }: Args) => {
      const text = String(json);
      if (new TextEncoder().encode(text).length > MAX_THEME_BYTES) throw 'that file is too large to be a theme';
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch (failure) {
        throw `that isn't a QuibOS theme: ${failure instanceof Error ? failure.message : String(failure)}`;
      }
      let theme: Theme;
      try {
        theme = readTheme(value, text);
      } catch (reason) {
        throw `that isn't a QuibOS theme: ${String(reason)}`;
      }
      return save({ ...theme, id: '' });
    },
    theme_export: ({ id }: Args) => {
      const theme = list().find((t) => t.id === id);
      if (!theme) throw `Not found: theme ${String(id)}`;
      const slug = themeSlug(theme.name);
      let name = `${slug}.quibtheme`;
      for (let n = 2; exported.has(name); n += 1) name = `${slug} (${n}).quibtheme`;
      exported.add(name);
      return `${SAMPLE_ROOT}/files/Themes/${name}`;
    },
  };
}
