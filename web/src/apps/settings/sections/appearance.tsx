// The Appearance section: its heading, the theme blocks (not in this
// version yet), the interface size, and the motion and clock rows.

import { insideProgram } from '../../../lib/bridge';
import { Panel, SectionHeading, SegmentedChoice, SettingRow, Switch } from '../../../lib/controls';
import { appearance } from '../../../shell/appearance';
import { useSetting } from '../../../shell/settings';
import { systemStore } from '../../../shell/system';
import { NotAvailable, SectionHead } from './common';

export const appearanceTexts = {
  title: 'Appearance',
  subtitle: 'Saved to your drive, so your look follows you to every computer.',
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

export function AppearanceSection() {
  const t = appearanceTexts;
  const [scale, setScale] = useSetting('appearance.scale');
  const [mode, setMode] = useSetting('appearance.performance');
  const light = appearance.light.value;
  const reasons = systemStore.info.value?.lowResourceReasons ?? [];
  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <NotAvailable />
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
