// The theme editor: a working copy of a theme with its fields, the same
// readability checks as the program makes plus a warning about the accent,
// and the whole desktop showing the copy while it is edited.

import { useEffect, useState } from 'preact/hooks';
import { themesCommands, type Theme } from '../../../api/themes';
import { errorText } from '../../../lib/bridge';
import { Button, NoticeBox, Panel, SegmentedChoice, SettingRow } from '../../../lib/controls';
import { showNotification } from '../../../shell/notifications';
import { contrastRatio, parseColour, relativeLuminance, wallpaperList, type Rgb } from '../../../shell/theme/engine';
import { themeStore } from '../../../shell/theme/store';
import { SectionHead } from './common';
import { ThemePreview } from './theme-preview';

export const editorTexts = {
  editTitle: (name: string) => `Edit “${name}”`,
  newTitle: 'New theme',
  subtitle: 'Your whole desktop shows the theme as you change it.',
  cancel: 'Cancel',
  save: 'Save theme',
  saving: 'Saving…',
  name: 'Name',
  style: 'Style',
  dark: 'Dark',
  light: 'Light',
  background: 'Background',
  text: 'Text',
  accent: 'Accent',
  glass: 'Glass',
  glassValue: (n: number) => `${n}% solid`,
  blur: 'Blur',
  blurValue: (n: number) => (n === 0 ? `${n}px (fastest)` : `${n}px`),
  wallpaper: 'Wallpaper',
  ready: 'Readable and ready to save',
  savedTitle: 'Theme saved',
  savedBody: (name: string) => `“${name}” is now your theme.`,
};

export const problemTexts = {
  name: 'Give the theme a name.',
  background: 'Background must be a colour like #1a1a2e.',
  text: 'Text must be a colour like #f0f0f0.',
  accent: 'Accent must be a colour like #8b5cf6.',
  contrast: (ratio: number) =>
    `Text and background need more contrast (now ${ratio.toFixed(1)}:1, at least 7:1) so everything stays readable.`,
  dark: 'A dark theme needs a darker background than its text.',
  light: 'A light theme needs a lighter background than its text.',
  accentClose: 'The accent is too close to the background to see.',
};

/** What keeps the theme from being saved, in order; empty when it may be saved. */
export function themeProblems(theme: Theme): string[] {
  const t = problemTexts;
  const problems: string[] = [];
  if (String(theme.name ?? '').trim() === '') problems.push(t.name);
  const bg = parseColour(theme.background);
  const text = parseColour(theme.text);
  const accent = parseColour(theme.accent);
  if (!bg) problems.push(t.background);
  if (!text) problems.push(t.text);
  if (!accent) problems.push(t.accent);
  if (bg && text) {
    const ratio = contrastRatio(bg, text);
    if (ratio < 7) problems.push(t.contrast(ratio));
    if (relativeLuminance(bg) < relativeLuminance(text) !== (theme.mode === 'dark')) {
      problems.push(theme.mode === 'dark' ? t.dark : t.light);
    }
  }
  if (bg && accent && contrastRatio(bg, accent) < 2) problems.push(t.accentClose);
  return problems;
}

function hex([r, g, b]: Rgb): string {
  return `#${[r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}

const STRICT_COLOUR = /^#[0-9a-fA-F]{6}$/;

/** A colour picker and a text box for one colour; both store at once. */
export function ColourField({ label, value, onChange }: { label: string; value: string; onChange: (colour: string) => void }) {
  const [typed, setTyped] = useState(value);
  // The box follows changes made elsewhere (the picker, the style switch).
  useEffect(() => {
    if (typed.trim().toLowerCase() !== value) setTyped(value);
  }, [value]);
  const parsed = parseColour(value);
  return (
    <div class="appearance-colour">
      <input
        type="color"
        class="appearance-colour__picker"
        aria-label={`${label} colour`}
        value={parsed ? hex(parsed) : '#000000'}
        onInput={(event) => onChange((event.currentTarget as HTMLInputElement).value.toLowerCase())}
      />
      <input
        type="text"
        class="appearance-colour__text appearance-input"
        aria-label={label}
        spellcheck={false}
        value={typed}
        onInput={(event) => {
          const text = (event.currentTarget as HTMLInputElement).value;
          setTyped(text);
          const trimmed = text.trim();
          if (STRICT_COLOUR.test(trimmed)) onChange(trimmed.toLowerCase());
        }}
      />
    </div>
  );
}

function Slider({ label, min, max, value, shown, onChange }: {
  label: string;
  min: number;
  max: number;
  value: number;
  shown: string;
  onChange: (value: number) => void;
}) {
  return (
    <div class="settings-slider">
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={1}
        value={value}
        onInput={(event) => onChange(Number((event.currentTarget as HTMLInputElement).value))}
      />
      <span class="settings-slider__value">{shown}</span>
    </div>
  );
}

const styles = [
  { value: 'dark', label: editorTexts.dark },
  { value: 'light', label: editorTexts.light },
] as const;

export interface ThemeEditorProps {
  initial: Theme;
  /** Gets the stored theme after a save, nothing after Cancel. */
  onClose: (stored?: Theme) => void | Promise<void>;
}

export function ThemeEditor({ initial, onClose }: ThemeEditorProps) {
  const t = editorTexts;
  const [theme, setTheme] = useState<Theme>(initial);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const problems = themeProblems(theme);
  const change = (patch: Partial<Theme>) => setTheme((before) => ({ ...before, ...patch }));

  // The desktop shows the copy whenever its three colours read as colours,
  // and the current theme again once the editor closes.
  useEffect(() => {
    if (parseColour(theme.background) && parseColour(theme.text) && parseColour(theme.accent)) themeStore.setPreview(theme);
  }, [theme]);
  useEffect(() => () => themeStore.setPreview(null), []);

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      const stored = await themesCommands.save({ ...theme, name: theme.name.trim(), blur: Math.round(theme.blur) });
      showNotification(t.savedTitle, t.savedBody(stored.name), 'success');
      await onClose(stored);
    } catch (failure) {
      setSaveError(errorText(failure));
      setSaving(false);
    }
  };

  const glass = Math.round(theme.glassOpacity * 100);
  const blur = Math.round(theme.blur);
  return (
    <div class="appearance-editor">
      <SectionHead
        title={initial.id ? t.editTitle(initial.name) : t.newTitle}
        subtitle={t.subtitle}
        actions={
          <>
            <Button variant="subtle" disabled={saving} onClick={() => void onClose()}>
              {t.cancel}
            </Button>
            <Button variant="primary" disabled={saving || problems.length > 0} onClick={() => void save()}>
              {saving ? t.saving : t.save}
            </Button>
          </>
        }
      />
      <div class="appearance-editor__body">
        <Panel>
          <SettingRow title={t.name}>
            <input
              type="text"
              class="appearance-input appearance-editor__name"
              aria-label={t.name}
              maxLength={40}
              value={theme.name}
              onInput={(event) => change({ name: (event.currentTarget as HTMLInputElement).value })}
            />
          </SettingRow>
          <SettingRow title={t.style}>
            <SegmentedChoice<string>
              label={t.style}
              options={styles}
              value={theme.mode}
              onChange={(mode) => {
                // The other style swaps background and text.
                if (mode !== theme.mode) change({ mode, background: theme.text, text: theme.background });
              }}
            />
          </SettingRow>
          <SettingRow title={t.background}>
            <ColourField label={t.background} value={theme.background} onChange={(background) => change({ background })} />
          </SettingRow>
          <SettingRow title={t.text}>
            <ColourField label={t.text} value={theme.text} onChange={(text) => change({ text })} />
          </SettingRow>
          <SettingRow title={t.accent}>
            <ColourField label={t.accent} value={theme.accent} onChange={(accent) => change({ accent })} />
          </SettingRow>
          <SettingRow title={t.glass}>
            <Slider label={t.glass} min={30} max={100} value={glass} shown={t.glassValue(glass)} onChange={(n) => change({ glassOpacity: n / 100 })} />
          </SettingRow>
          <SettingRow title={t.blur}>
            <Slider label={t.blur} min={0} max={60} value={blur} shown={t.blurValue(blur)} onChange={(n) => change({ blur: n })} />
          </SettingRow>
          <SettingRow title={t.wallpaper}>
            <select
              class="appearance-input appearance-editor__wallpaper"
              aria-label={t.wallpaper}
              value={theme.wallpaper ?? 'aurora'}
              onChange={(event) => change({ wallpaper: (event.currentTarget as HTMLSelectElement).value })}
            >
              {wallpaperList.map((w) => (
                <option key={w.id} value={w.id}>
                  {w.name}
                </option>
              ))}
            </select>
          </SettingRow>
        </Panel>
        <div class="appearance-editor__side">
          <ThemePreview theme={theme} />
          {problems.length === 0 ? (
            <NoticeBox tone="good">{t.ready}</NoticeBox>
          ) : (
            problems.map((problem) => (
              <NoticeBox key={problem} tone="warn">
                {problem}
              </NoticeBox>
            ))
          )}
          {saveError !== null && <NoticeBox tone="bad">{saveError}</NoticeBox>}
        </div>
      </div>
    </div>
  );
}
