// The theme engine: turns a theme record and the accent setting into the
// colour properties on the document root that every style sheet of the
// desktop refers to. Dark and light themes share one style sheet: for a
// light theme the engine redefines what "white" and "black" mean.

import type { Theme } from '../../api/themes';

export type { Theme };

/** Red, green and blue, each 0 to 255. */
export type Rgb = readonly [number, number, number];

/** The front-end's own copy of the built-in Midnight theme, used whenever the current theme cannot be found. */
export const defaultTheme: Theme = {
  formatVersion: 1,
  id: 'midnight',
  name: 'Midnight',
  mode: 'dark',
  background: '#060509',
  text: '#e4e2ee',
  accent: '#8b5cf6',
  glassOpacity: 0.62,
  blur: 28,
  wallpaper: 'aurora',
  builtin: true,
};

export interface AccentPreset {
  id: string;
  name: string;
  accent: Rgb;
  soft: Rgb;
  deep: Rgb;
}

/** The accents that can replace a theme's own, in the order the desktop menu cycles through them. */
export const accentPresets: readonly AccentPreset[] = [
  { id: 'violet', name: 'Violet', accent: [139, 92, 246], soft: [196, 181, 253], deep: [76, 29, 149] },
  { id: 'purple', name: 'Purple', accent: [168, 85, 247], soft: [216, 180, 254], deep: [88, 28, 135] },
  { id: 'indigo', name: 'Indigo', accent: [99, 102, 241], soft: [165, 180, 252], deep: [49, 46, 129] },
  { id: 'fuchsia', name: 'Fuchsia', accent: [217, 70, 239], soft: [240, 171, 252], deep: [112, 26, 117] },
  { id: 'rose', name: 'Plasma', accent: [236, 72, 153], soft: [249, 168, 212], deep: [131, 24, 67] },
  { id: 'cyan', name: 'Ion', accent: [34, 211, 238], soft: [165, 243, 252], deep: [22, 78, 99] },
];

export interface WallpaperEntry {
  id: string;
  name: string;
}

/** The wallpapers, in the order the desktop menu cycles through them. */
export const wallpaperList: readonly WallpaperEntry[] = [
  { id: 'aurora', name: 'Aurora' },
  { id: 'nebula', name: 'Nebula' },
  { id: 'horizon', name: 'Horizon' },
  { id: 'void', name: 'Void' },
  { id: 'daybreak', name: 'Daybreak' },
  { id: 'dune', name: 'Dune' },
  { id: 'plain', name: 'Plain' },
];

const WHITE: Rgb = [255, 255, 255];
const BLACK: Rgb = [0, 0, 0];
const DARK_ON_ACCENT: Rgb = [17, 17, 20];

/** A colour read leniently: blanks trimmed, "#" optional, six hexadecimal digits in either case; else null. */
export function parseColour(value: unknown): Rgb | null {
  if (typeof value !== 'string') return null;
  const match = /^#?([0-9a-fA-F]{6})$/.exec(value.trim());
  if (!match) return null;
  const hex = match[1]!;
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16)];
}

/** a + (b − a) × t per channel, rounded to the nearest integer, halves upwards. */
export function mix(a: Rgb, b: Rgb, t: number): Rgb {
  return [0, 1, 2].map((i) => Math.floor(a[i]! + (b[i]! - a[i]!) * t + 0.5)) as unknown as Rgb;
}

function linear(channel: number): number {
  const s = channel / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

/** The relative luminance of the WCAG 2 definition. */
export function relativeLuminance([r, g, b]: Rgb): number {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** The contrast ratio of two colours, 1 to 21. */
export function contrastRatio(a: Rgb, b: Rgb): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** A colour triple as the style sheet reads it: "139 92 246". */
export function triple(colour: Rgb): string {
  return `${colour[0]} ${colour[1]} ${colour[2]}`;
}

/** The ink scale: each step mixes the background toward the text by its fraction. */
export const INK_STEPS: readonly (readonly [number, number])[] = [
  [950, 0],
  [900, 0.0225],
  [850, 0.045],
  [800, 0.068],
  [700, 0.104],
  [600, 0.162],
  [500, 0.239],
  [400, 0.392],
  [300, 0.599],
  [200, 0.806],
  [100, 1],
];

/** What one application of a theme gave, handed to every listener. */
export interface AppliedTheme {
  theme: Theme;
  accent: Rgb;
  soft: Rgb;
  onAccent: Rgb;
  bg: Rgb;
  text: Rgb;
  /** Ink step 300. */
  muted: Rgb;
  /** Ink step 900. */
  window: Rgb;
}

export interface ThemeVariables {
  /** CSS property → value, for the document root. */
  properties: Record<string, string>;
  applied: AppliedTheme;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/** A number as a plain decimal, without the float noise of the sums. */
function plain(value: number): string {
  return String(Math.round(value * 1e6) / 1e6);
}

/** The root properties for a theme and an accent setting ("theme" or a preset id). Changes nothing. */
export function themeVariables(theme: Theme, accentSetting: string = 'theme'): ThemeVariables {
  const bg = parseColour(theme.background) ?? parseColour(defaultTheme.background)!;
  const text = parseColour(theme.text) ?? parseColour(defaultTheme.text)!;
  const light = theme.mode === 'light';
  const preset = accentPresets.find((p) => p.id === accentSetting);
  const accent = preset ? preset.accent : (parseColour(theme.accent) ?? parseColour(defaultTheme.accent)!);
  const soft = light ? mix(accent, BLACK, 0.3) : preset ? preset.soft : mix(accent, WHITE, 0.5);
  const deep = preset && !light ? preset.deep : mix(accent, BLACK, 0.45);
  const onAccent = contrastRatio(accent, WHITE) >= 3 ? WHITE : DARK_ON_ACCENT;
  const properties: Record<string, string> = {};
  const ink = new Map<number, Rgb>();
  for (const [step, fraction] of INK_STEPS) {
    const value = mix(bg, text, fraction);
    ink.set(step, value);
    properties[`--ink-${step}`] = triple(value);
  }
  const glass = clamp(Number.isFinite(theme.glassOpacity) ? theme.glassOpacity : defaultTheme.glassOpacity, 0.3, 1);
  const blur = clamp(Number.isFinite(theme.blur) ? theme.blur : defaultTheme.blur, 0, 60);
  Object.assign(properties, {
    '--c-white': triple(light ? mix(text, BLACK, 0.5) : WHITE),
    '--c-black': triple(light ? WHITE : BLACK),
    '--c-bg': triple(bg),
    '--c-text': triple(text),
    '--wp-shade': triple(light ? mix(bg, text, 0.3) : BLACK),
    '--accent': triple(accent),
    '--accent-soft': triple(soft),
    '--accent-deep': triple(deep),
    '--on-accent': triple(onAccent),
    '--glass-rgb': triple(mix(bg, text, light ? 0.02 : 0.035)),
    '--glass-opacity': plain(glass),
    '--glass-strong-opacity': plain(Math.min(1, glass + 0.2)),
    '--win-opacity': plain(Math.min(1, Math.max(0.72, glass + 0.24))),
    '--glass-blur': `${blur}px`,
    '--glass-blur-strong': `${Math.round(blur * 1.3)}px`,
  });
  return {
    properties,
    applied: { theme, accent, soft, onAccent, bg, text, muted: ink.get(300)!, window: ink.get(900)! },
  };
}

/** The root a theme is applied to. */
export interface ThemeRoot {
  style: { setProperty(name: string, value: string): void; colorScheme?: string };
  setAttribute(name: string, value: string): void;
}

type Listener = (applied: AppliedTheme) => void;

const listeners = new Set<Listener>();
let lastApplied: AppliedTheme | null = null;

/** Whether a theme asks for the high-contrast outlines. */
export function isHighContrast(theme: Theme): boolean {
  return theme.id === 'high-contrast' || theme.glassOpacity >= 0.99;
}

/** Writes a theme's properties and attributes onto the root, tells the listeners, and returns what was applied. */
export function applyTheme(theme: Theme, accentSetting: string = 'theme', root?: ThemeRoot): AppliedTheme {
  const target: ThemeRoot = root ?? document.documentElement;
  const { properties, applied } = themeVariables(theme, accentSetting);
  for (const [name, value] of Object.entries(properties)) target.style.setProperty(name, value);
  const mode = theme.mode === 'light' ? 'light' : 'dark';
  target.style.setProperty('color-scheme', mode);
  target.setAttribute('data-mode', mode);
  target.setAttribute('data-contrast', isHighContrast(theme) ? 'high' : 'normal');
  lastApplied = applied;
  for (const listener of [...listeners]) listener(applied);
  return applied;
}

/** Calls `listener` after every application; returns the function that removes it. */
export function onThemeApplied(listener: Listener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** The record of the last application, or null before the first. */
export function lastAppliedTheme(): AppliedTheme | null {
  return lastApplied;
}
