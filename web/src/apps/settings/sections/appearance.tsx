// The Appearance section: its heading with Import and New theme, the theme
// cards, the accent and wallpaper choices, the interface size and the
// motion and clock rows. While a theme is edited the editor stands in place
// of the sections.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Check } from 'lucide-preact';
import { themesCommands, type Theme } from '../../../api/themes';
import { errorText, insideProgram } from '../../../lib/bridge';
import { Badge, Button, Panel, SectionHeading, SegmentedChoice, SettingRow, Switch } from '../../../lib/controls';
import { appearance } from '../../../shell/appearance';
import { showNotification } from '../../../shell/notifications';
import { settingsStore, useSetting } from '../../../shell/settings';
import { systemStore } from '../../../shell/system';
import { accentPresets, parseColour, triple, wallpaperList } from '../../../shell/theme/engine';
import { FALLBACK_THEME_ID, themeStore } from '../../../shell/theme/store';
import { Wallpaper } from '../../../shell/theme/Wallpaper';
import { windowStore } from '../../../shell/windows/store';
import { SectionHead } from './common';
import { ThemeEditor } from './theme-editor';
import { ThemePreview } from './theme-preview';
import './appearance.css';

export const appearanceTexts = {
  title: 'Appearance',
  subtitle: 'Saved to your drive, so your look follows you to every computer.',
  importTheme: 'Import',
  newTheme: 'New theme',
  theme: 'Theme',
  themeCount: (n: number) => `${n} themes`,
  useTheme: (name: string) => `Use the ${name} theme`,
  builtIn: (mode: string) => `${mode} · built in`,
  yours: (mode: string) => `${mode} · yours`,
  customize: (name: string) => `Customize ${name}`,
  edit: (name: string) => `Edit ${name}`,
  exportTheme: (name: string) => `Export ${name}`,
  deleteTheme: (name: string) => `Delete ${name}`,
  confirmDelete: 'Delete?',
  customizeShort: 'Customize',
  editShort: 'Edit',
  exportShort: 'Export',
  deleteShort: 'Delete',
  mine: (name: string) => `${name} (mine)`,
  copy: (name: string) => `${name} copy`,
  accentColour: 'Accent colour',
  themeAccent: 'Theme',
  wallpaper: 'Wallpaper',
  themesOwn: (name: string) => `Theme's own (${name})`,
  followsTheme: 'follows theme',
  exportedTitle: 'Theme exported',
  exportedBody: (path: string) => `${path} — copy this file to share the theme or use it on another QuibOS drive.`,
  exportFailed: "Couldn't export the theme",
  deletedTitle: 'Theme deleted',
  deleteFailed: "Couldn't delete the theme",
  importedTitle: 'Theme imported',
  importedBody: (name: string) => `“${name}” is now your theme.`,
  importFailed: "Couldn't import the theme",
  tooLarge: 'that file is too large to be a theme',
  size: 'Size',
  interfaceSize: 'Interface size',
  sizeInside: 'Makes everything in QuibOS bigger or smaller. Handy on small laptops or very sharp screens.',
  sizeOutside: 'Makes everything in QuibOS bigger or smaller. (Only in the real app, not this design preview.)',
  motionAndClock: 'Motion & clock',
  performance: 'Performance',
  lightOnBefore: 'Light mode is on: ',
  lightOnAfter: ' Blur, animations and the cursor light are off to keep QuibOS quick.',
  autoFull: 'Full effects on this computer. On a computer with little memory or few cores, QuibOS switches to Light mode by itself.',
  light: 'No blur, animations or cursor light. System stats update less often, and terminals remember up to 2,000 lines.',
  full: 'Every effect stays on, even on slower computers.',
  animations: 'Animations',
  animationsOn: 'Window transitions and the living wallpaper. Turn off on slower computers.',
  cursorLight: 'Cursor light',
  cursorLightOn: 'A soft glow that follows your pointer across the desktop.',
  offInLight: 'Off while Light mode is on.',
  bootSequence: 'Boot sequence',
  bootSequenceText: 'Show each startup check as it happens. Off makes startup instant.',
  clock24: '24-hour clock',
  seconds: 'Show seconds in the top bar',
};

export const interfaceSizes = [
  { value: 0.9, label: '90%' },
  { value: 1, label: '100%' },
  { value: 1.1, label: '110%' },
  { value: 1.25, label: '125%' },
  { value: 1.5, label: '150%' },
] as const;

export const performanceModes = [
  { value: 'auto', label: 'Automatic' },
  { value: 'full', label: 'Full effects' },
  { value: 'light', label: 'Light' },
] as const;

/** The description under "Performance" for the stored mode. */
export function performanceDescription(mode: unknown, light: boolean, reasons: readonly string[]): string {
  const t = appearanceTexts;
  if (mode === 'auto') return light ? t.lightOnBefore + reasons.join(' ') + t.lightOnAfter : t.autoFull;
  if (mode === 'light') return t.light;
  return t.full;
}

function SwitchRow({ title, description, settingKey, disabled = false, shownOn }: {
  title: string;
  description?: string;
  settingKey: 'appearance.motion' | 'appearance.cursorGlow' | 'appearance.bootSequence' | 'clock.24h' | 'clock.seconds';
  disabled?: boolean;
  /** What the switch shows, when it is not the stored value. */
  shownOn?: boolean;
}) {
  const [value, set] = useSetting(settingKey);
  return (
    <SettingRow title={title} description={description}>
      <Switch label={title} checked={shownOn ?? value === true} disabled={disabled} onChange={(on) => void set(on)} />
    </SettingRow>
  );
}

/** The largest theme file the page hands to the program. */
export const MAX_THEME_FILE_BYTES = 65536;

/** The accepted files of the Import chooser. */
export const THEME_FILE_TYPES = '.quibtheme,.json,application/json';

/** A copy to start a new theme from: no id, not built in, and a name of its own. */
export function themeCopy(theme: Theme): Theme {
  const t = appearanceTexts;
  return { ...theme, id: '', builtin: false, name: theme.builtin ? t.mine(theme.name) : t.copy(theme.name) };
}

/** The page's current theme: the listed one the setting names, else the first listed. */
export function pageTheme(themes: readonly Theme[], setting: unknown): Theme | null {
  return themes.find((theme) => theme.id === setting) ?? themes[0] ?? null;
}

/** The folder part of a path: up to its last "/". */
function folderOf(path: string): string {
  const at = path.lastIndexOf('/');
  return at > 0 ? path.slice(0, at) : '/';
}

function ThemeCard({ theme, current, accent, pendingDelete, onUse, onCustomize, onEdit, onExport, onDelete }: {
  theme: Theme;
  current: boolean;
  accent: string;
  pendingDelete: boolean;
  onUse: () => void;
  onCustomize: () => void;
  onEdit: () => void;
  onExport: () => void;
  onDelete: () => void;
}) {
  const t = appearanceTexts;
  return (
    <div class={`appearance-card${current ? ' is-current' : ''}`} data-theme-id={theme.id}>
      <button type="button" class="appearance-card__preview" aria-label={t.useTheme(theme.name)} aria-pressed={current} onClick={onUse}>
        <ThemePreview theme={theme} accent={accent} />
      </button>
      <div class="appearance-card__name">
        <span class="appearance-card__title">{theme.name}</span>
        {current && <Check size={14} class="appearance-card__check" aria-hidden="true" />}
      </div>
      <div class="appearance-card__line">{theme.builtin ? t.builtIn(theme.mode) : t.yours(theme.mode)}</div>
      <div class="appearance-card__actions">
        {theme.builtin ? (
          <Button variant="ghost" aria-label={t.customize(theme.name)} title={t.customize(theme.name)} onClick={onCustomize}>
            {t.customizeShort}
          </Button>
        ) : (
          <>
            <Button variant="ghost" aria-label={t.edit(theme.name)} title={t.edit(theme.name)} onClick={onEdit}>
              {t.editShort}
            </Button>
            <Button variant="ghost" aria-label={t.exportTheme(theme.name)} title={t.exportTheme(theme.name)} onClick={onExport}>
              {t.exportShort}
            </Button>
            {pendingDelete ? (
              <Button variant="danger" onClick={onDelete}>
                {t.confirmDelete}
              </Button>
            ) : (
              <Button variant="ghost" aria-label={t.deleteTheme(theme.name)} title={t.deleteTheme(theme.name)} onClick={onDelete}>
                {t.deleteShort}
              </Button>
            )}
          </>
        )}
      </div>
    </div>
  );
}

function AccentBlock({ current }: { current: Theme | null }) {
  const t = appearanceTexts;
  const [accent, setAccent] = useSetting('appearance.accent');
  const presetChosen = accentPresets.some((p) => p.id === accent);
  const own = current ? parseColour(current.accent) : null;
  const ownColour = own ? `rgb(${triple(own)})` : 'rgb(var(--accent))';
  return (
    <div class="appearance-swatches" role="radiogroup" aria-label={t.accentColour}>
      <button
        type="button"
        role="radio"
        class="appearance-swatch appearance-swatch--theme"
        aria-checked={!presetChosen}
        aria-label={t.themeAccent}
        title={t.themeAccent}
        style={{ background: ownColour }}
        onClick={() => void setAccent('theme')}
      />
      {accentPresets.map((preset) => (
        <button
          key={preset.id}
          type="button"
          role="radio"
          class="appearance-swatch"
          aria-checked={accent === preset.id}
          aria-label={preset.name}
          title={preset.name}
          data-accent={preset.id}
          style={{
            background: `linear-gradient(135deg, rgb(${triple(preset.soft)}), rgb(${triple(preset.accent)}), rgb(${triple(preset.deep)}))`,
          }}
          onClick={() => void setAccent(preset.id)}
        />
      ))}
    </div>
  );
}

function WallpaperBlock({ current }: { current: Theme | null }) {
  const t = appearanceTexts;
  const [wallpaper, setWallpaper] = useSetting('appearance.wallpaper');
  const own = wallpaperList.find((w) => w.id === current?.wallpaper) ?? wallpaperList[0]!;
  const followsTheme = !wallpaperList.some((w) => w.id === wallpaper);
  return (
    <div class="appearance-wallpapers">
      <button
        type="button"
        class={`appearance-wallpaper${followsTheme ? ' is-current' : ''}`}
        aria-pressed={followsTheme}
        data-wallpaper-choice="theme"
        onClick={() => void setWallpaper('theme')}
      >
        <div class="appearance-wallpaper__art">
          <Wallpaper variant={own.id} animated={false} mark={false} />
        </div>
        <span class="appearance-wallpaper__name">{t.themesOwn(own.name)}</span>
        <Badge tone="accent">{t.followsTheme}</Badge>
      </button>
      {wallpaperList.map((entry) => (
        <button
          key={entry.id}
          type="button"
          class={`appearance-wallpaper${wallpaper === entry.id ? ' is-current' : ''}`}
          aria-pressed={wallpaper === entry.id}
          data-wallpaper-choice={entry.id}
          onClick={() => void setWallpaper(entry.id)}
        >
          <div class="appearance-wallpaper__art">
            <Wallpaper variant={entry.id} animated={false} mark={false} />
          </div>
          <span class="appearance-wallpaper__name">{entry.name}</span>
        </button>
      ))}
    </div>
  );
}

export function AppearanceSection() {
  const t = appearanceTexts;
  const listed = themeStore.themes.value;
  const themes = themeStore.error.value === null ? listed : [];
  const [themeSetting, setThemeSetting] = useSetting('appearance.theme');
  const [accent] = useSetting('appearance.accent');
  const current = pageTheme(themes, themeSetting);
  const [editing, setEditing] = useState<Theme | null>(null);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  const chooser = useRef<HTMLInputElement>(null);

  // Every visit reads the themes folder afresh.
  useEffect(() => {
    void themeStore.load();
  }, []);

  const exportTheme = async (theme: Theme) => {
    try {
      const path = await themesCommands.exportTheme(theme.id);
      showNotification(t.exportedTitle, t.exportedBody(path), 'success');
      windowStore.open('files', { path: folderOf(path) });
    } catch (failure) {
      showNotification(t.exportFailed, errorText(failure), 'error');
    }
  };

  const deleteTheme = async (theme: Theme) => {
    if (pendingDelete !== theme.id) {
      setPendingDelete(theme.id);
      return;
    }
    setPendingDelete(null);
    const wasCurrent = current?.id === theme.id;
    try {
      await themesCommands.remove(theme.id);
    } catch (failure) {
      showNotification(t.deleteFailed, errorText(failure), 'error');
      return;
    }
    if (wasCurrent) void setThemeSetting(FALLBACK_THEME_ID);
    showNotification(t.deletedTitle, theme.name, 'success');
    await themeStore.load();
  };

  const importFile = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    try {
      if (!file) return;
      if (file.size > MAX_THEME_FILE_BYTES) throw new Error(t.tooLarge);
      const stored = await themesCommands.importJson(await file.text());
      await themeStore.load();
      await settingsStore.set('appearance.theme', stored.id);
      showNotification(t.importedTitle, t.importedBody(stored.name), 'success');
    } catch (failure) {
      showNotification(t.importFailed, errorText(failure), 'error');
    } finally {
      // The same file can be chosen again.
      input.value = '';
    }
  };

  const closeEditor = async (stored?: Theme) => {
    if (stored) {
      await themeStore.load();
      await settingsStore.set('appearance.theme', stored.id);
    }
    setEditing(null);
  };

  if (editing) return <ThemeEditor initial={editing} onClose={closeEditor} />;

  return (
    <>
      <SectionHead
        title={t.title}
        subtitle={t.subtitle}
        actions={
          <>
            <Button variant="subtle" onClick={() => chooser.current?.click()}>
              {t.importTheme}
            </Button>
            <Button variant="primary" onClick={() => current && setEditing(themeCopy(current))}>
              {t.newTheme}
            </Button>
            <input
              ref={chooser}
              type="file"
              class="appearance-chooser"
              accept={THEME_FILE_TYPES}
              aria-label={t.importTheme}
              onChange={(event) => void importFile(event.currentTarget as HTMLInputElement)}
            />
          </>
        }
      />
      <SectionHeading title={t.theme} aside={<span class="settings-hint">{t.themeCount(themes.length)}</span>} />
      <div class="appearance-cards">
        {themes.map((theme) => (
          <ThemeCard
            key={theme.id}
            theme={theme}
            current={theme === current}
            accent={typeof accent === 'string' ? accent : 'theme'}
            pendingDelete={pendingDelete === theme.id}
            onUse={() => void setThemeSetting(theme.id)}
            onCustomize={() => setEditing(themeCopy(theme))}
            onEdit={() => setEditing(theme)}
            onExport={() => void exportTheme(theme)}
            onDelete={() => void deleteTheme(theme)}
          />
        ))}
      </div>
      <SectionHeading title={t.accentColour} />
      <AccentBlock current={current} />
      <SectionHeading title={t.wallpaper} />
      <WallpaperBlock current={current} />
      <SizeAndMotion />
    </>
  );
}

function SizeAndMotion() {
  const t = appearanceTexts;
  const [scale, setScale] = useSetting('appearance.scale');
  const [mode, setMode] = useSetting('appearance.performance');
  const light = appearance.light.value;
  const reasons = systemStore.info.value?.lowResourceReasons ?? [];
  return (
    <>
      <SectionHeading title={t.size} />
      <Panel>
        <SettingRow title={t.interfaceSize} description={insideProgram ? t.sizeInside : t.sizeOutside}>
          <SegmentedChoice<number> label={t.interfaceSize} options={interfaceSizes} value={scale} onChange={(v) => void setScale(v)} />
        </SettingRow>
      </Panel>
      <SectionHeading title={t.motionAndClock} />
      <Panel>
        <SettingRow title={t.performance} description={performanceDescription(mode, light, reasons)}>
          <SegmentedChoice<string> label={t.performance} options={performanceModes} value={mode} onChange={(v) => void setMode(v)} />
        </SettingRow>
        <SwitchRow
          title={t.animations}
          description={light ? t.offInLight : t.animationsOn}
          settingKey="appearance.motion"
          disabled={light}
          shownOn={appearance.motion.value}
        />
        <SwitchRow
          title={t.cursorLight}
          description={light ? t.offInLight : t.cursorLightOn}
          settingKey="appearance.cursorGlow"
          disabled={light}
          shownOn={appearance.cursorGlow.value}
        />
        <SwitchRow title={t.bootSequence} description={t.bootSequenceText} settingKey="appearance.bootSequence" />
        <SwitchRow title={t.clock24} settingKey="clock.24h" />
        <SwitchRow title={t.seconds} settingKey="clock.seconds" />
      </Panel>
    </>
  );
}
