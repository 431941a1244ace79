// The design preview's theme commands follow the program's id, slug, limit
// and size rules, so the Appearance page meets the same answers there.

import { describe, expect, it } from 'vitest';
import type { Theme } from '../src/api/themes';
import { builtinThemes, themeSlug, themesHandlers } from '../preview/handlers/themes';
import { PREVIEW_SETTINGS_KEY } from '../preview/handlers/settings';
import type { PreviewContext } from '../preview/index';

function handlers(settings: Record<string, unknown> = {}) {
  const items = new Map([[PREVIEW_SETTINGS_KEY, JSON.stringify(settings)]]);
  const storage = { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
  const table = themesHandlers({ storage } as unknown as PreviewContext);
  const call = (name: string, args: Record<string, unknown> = {}) => table[name]!(args);
  const stored = () => JSON.parse(items.get(PREVIEW_SETTINGS_KEY)!) as Record<string, unknown>;
  return { call, stored };
}

const sea = (name = 'Sea'): Omit<Theme, 'id' | 'formatVersion' | 'builtin'> => ({
  name,
  mode: 'dark',
  background: '#03101A',
  text: '#dbeaf3',
  accent: '#22d3ee',
  glassOpacity: 0.6,
  blur: 30,
  wallpaper: null,
});

describe('preview theme commands', () => {
  it.each([
    ['Ocean Blue!!', 'ocean-blue'],
    ['--', 'theme'],
    ['日本', 'theme'],
    ['Café', 'caf'],
    ['Midnight (mine)', 'midnight-mine'],
    ['K'.repeat(40), 'k'.repeat(32)],
  ])('slugs %s as %s', (name, slug) => {
    expect(themeSlug(name)).toBe(slug);
  });

  it('derives ids, keeps built-in ids free, updates and lists built-ins first', () => {
    const { call } = handlers();
    expect((call('theme_save', { theme: sea('Ocean Blue') }) as Theme).id).toBe('ocean-blue');
    expect((call('theme_save', { theme: sea('Ocean Blue') }) as Theme).id).toBe('ocean-blue-2');
    expect((call('theme_save', { theme: { ...sea('Midnight'), id: 'midnight' } }) as Theme).id).toBe('midnight-2');
    const updated = call('theme_save', { theme: { ...sea('Renamed'), id: 'ocean-blue' } }) as Theme;
    expect(updated).toMatchObject({ id: 'ocean-blue', name: 'Renamed', background: '#03101a', builtin: false });
    const listed = call('themes_list') as Theme[];
    expect(listed.slice(0, 7)).toEqual(builtinThemes);
    expect(listed.slice(7).map((t) => t.name)).toEqual(['Midnight', 'Ocean Blue', 'Renamed']);
    expect(() => call('theme_save', { theme: { ...sea(), blur: 61 } })).toThrow();
  });

  it('refuses a new theme at 200 but still updates', () => {
    const { call } = handlers();
    for (let i = 0; i < 200; i += 1) call('theme_save', { theme: sea(`T${i}`) });
    expect(() => call('theme_save', { theme: sea('One more') })).toThrow('you have too many themes; delete some first');
    expect((call('theme_save', { theme: { ...sea('Changed'), id: 't7' } }) as Theme).id).toBe('t7');
  });

  it('imports within 64 KiB with the reader’s reasons, exports to new names and deletes', () => {
    const { call, stored } = handlers({ 'appearance.theme': 'sea' });
    expect(() => call('theme_import', { json: '{"name":"x"}' })).toThrow(
      "that isn't a QuibOS theme: missing field `mode` at line 1 column 12",
    );
    expect(() => call('theme_import', { json: ' '.repeat(65537) })).toThrow('that file is too large to be a theme');
    const text = JSON.stringify({ ...sea(), id: 'midnight', builtin: true });
    expect(call('theme_import', { json: text + ' '.repeat(65536 - text.length) })).toMatchObject({ id: 'sea', builtin: false });
    expect(call('theme_export', { id: 'midnight' })).toMatch(/\/files\/Themes\/midnight\.quibtheme$/);
    expect(call('theme_export', { id: 'midnight' })).toMatch(/\/files\/Themes\/midnight \(2\)\.quibtheme$/);
    expect(() => call('theme_export', { id: 'gone' })).toThrow('Not found: theme gone');
    expect(() => call('theme_delete', { id: 'paper' })).toThrow("built-in themes can't be deleted");
    expect(() => call('theme_delete', { id: '../x' })).toThrow('invalid theme id');
    expect(call('theme_delete', { id: 'sea' })).toBeNull();
    expect(stored()['appearance.theme']).toBe('midnight');
    expect((call('themes_list') as Theme[]).length).toBe(7);
  });
});
