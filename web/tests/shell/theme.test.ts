// The theme engine: the root properties a theme and an accent give, the
// attributes it sets, and the store's choice of the current theme.

import { describe, expect, it, vi } from 'vitest';
import { SettingsStore } from '../../src/shell/settings';
import { applyTheme, defaultTheme, themeVariables, type Theme } from '../../src/shell/theme/engine';
import { ThemeStore } from '../../src/shell/theme/store';

const theme = (fields: Partial<Theme>): Theme => ({ ...defaultTheme, builtin: false, ...fields });
const daylight = theme({ id: 'daylight', name: 'Daylight', mode: 'light', background: '#f4f3f8', text: '#1c1a26', accent: '#7c3aed', glassOpacity: 0.72, blur: 30 });

describe('themeVariables', () => {
  it.each<[string, Theme, string, Record<string, string>]>([
    ['midnight', defaultTheme, 'theme', { '--ink-900': '11 10 14', '--glass-rgb': '14 13 17', '--accent': '139 92 246', '--c-white': '255 255 255' }],
    ['cyan on daylight uses the accent mixed toward black', daylight, 'cyan', { '--accent': '34 211 238', '--accent-soft': '24 148 167', '--accent-deep': '19 116 131' }],
    ['a dark theme takes the preset soft and deep', defaultTheme, 'cyan', { '--accent-soft': '165 243 252', '--accent-deep': '22 78 99' }],
    ['a yellow accent gets dark text', theme({ accent: '#ffff00' }), 'theme', { '--on-accent': '17 17 20' }],
    ['violet gets white text', theme({ accent: '#8b5cf6' }), 'theme', { '--on-accent': '255 255 255' }],
    ['glass 1 makes strong glass 1', theme({ glassOpacity: 1 }), 'theme', { '--glass-strong-opacity': '1', '--win-opacity': '1' }],
    ['glass 0.3 keeps windows at 0.72', theme({ glassOpacity: 0.3 }), 'theme', { '--glass-opacity': '0.3', '--win-opacity': '0.72', '--glass-strong-opacity': '0.5' }],
    ['out-of-range glass and blur are clamped', theme({ glassOpacity: 0.1, blur: 90 }), 'theme', { '--glass-opacity': '0.3', '--glass-blur': '60px', '--glass-blur-strong': '78px' }],
    ['unreadable colours fall back to Midnight', theme({ background: 'navy', text: '#12', accent: '' }), 'unknown', { '--c-bg': '6 5 9', '--c-text': '228 226 238', '--accent': '139 92 246' }],
    ['colours are read leniently', theme({ background: '  0A0B0C ', accent: '#FFFFFF' }), 'theme', { '--c-bg': '10 11 12', '--accent': '255 255 255' }],
    ['a light theme redefines white and black', daylight, 'theme', { '--c-white': '14 13 19', '--c-black': '255 255 255', '--wp-shade': '179 178 185', '--glass-rgb': '240 239 244' }],
  ])('%s', (_name, input, accent, expected) => {
    const { properties } = themeVariables(input, accent);
    expect(Object.fromEntries(Object.keys(expected).map((name) => [name, properties[name]]))).toEqual(expected);
  });

  it('writes all twenty-six properties and the record its listeners get', () => {
    const { properties, applied } = themeVariables(defaultTheme);
    expect(Object.keys(properties)).toHaveLength(26);
    expect(applied).toMatchObject({ muted: [139, 137, 146], window: [11, 10, 14], onAccent: [255, 255, 255] });
  });
});

describe('applyTheme', () => {
  function root() {
    const style = new Map<string, string>();
    const attributes = new Map<string, string>();
    return {
      style: { setProperty: (name: string, value: string) => void style.set(name, value) },
      setAttribute: (name: string, value: string) => void attributes.set(name, value),
      style$: style,
      attributes,
    };
  }

  it.each<[string, Theme, string]>([
    ['high-contrast by id', theme({ id: 'high-contrast', glassOpacity: 1 }), 'high'],
    ['glass 0.99', theme({ id: 'mine', glassOpacity: 0.99 }), 'high'],
    ['glass 0.98', theme({ id: 'mine', glassOpacity: 0.98 }), 'normal'],
  ])('sets data-contrast for %s', (_name, input, contrast) => {
    const target = root();
    applyTheme(input, 'theme', target);
    expect(target.attributes.get('data-contrast')).toBe(contrast);
    expect(target.attributes.get('data-mode')).toBe('dark');
    expect(target.style$.get('color-scheme')).toBe('dark');
  });

  it('marks a light theme', () => {
    const target = root();
    applyTheme(daylight, 'theme', target);
    expect(target.attributes.get('data-mode')).toBe('light');
  });
});

describe('themeStore', () => {
  async function storeWith(settings: Record<string, string>, list: () => Promise<Theme[]>) {
    const values = new SettingsStore(async () => settings, async () => null);
    await values.load();
    const apply = vi.fn((t: Theme, accent: string) => themeVariables(t, accent).applied);
    const store = new ThemeStore({ list, settings: values, apply });
    await store.load();
    return { store, apply };
  }

  it.each<[string, Record<string, string>, () => Promise<Theme[]>, string, string | null]>([
    ['the stored theme', { 'appearance.theme': 'daylight' }, async () => [defaultTheme, daylight], 'daylight', null],
    ['a deleted theme falls back to the listed Midnight', { 'appearance.theme': 'gone' }, async () => [daylight, theme({ id: 'midnight', name: 'Listed midnight' })], 'midnight', null],
    ['a failed list falls back to the built-in copy', { 'appearance.theme': 'daylight' }, () => Promise.reject(new Error('Command themes_list not found')), 'midnight', 'Command themes_list not found'],
  ])('%s', async (_name, settings, list, id, error) => {
    const { store, apply } = await storeWith(settings, list);
    expect(store.active.value?.id).toBe(id);
    expect(store.error.value).toBe(error);
    expect(store.loaded.value).toBe(true);
    expect(apply).toHaveBeenLastCalledWith(store.active.value, 'theme');
  });

  it('shows the preview in place of the current theme, and the stored accent', async () => {
    const { store, apply } = await storeWith({ 'appearance.accent': 'rose' }, async () => [defaultTheme]);
    store.setPreview(daylight);
    expect(apply).toHaveBeenLastCalledWith(daylight, 'rose');
    store.setPreview(null);
    expect(store.active.value).toBe(defaultTheme);
  });
});
