// The Terminal section: text size, cursor, scrollback, copy on select,
// closing on exit, and the shells' history on the drive.

import { terminalCommands } from '../../../api/terminal';
import { errorText } from '../../../lib/bridge';
import { Panel, SectionHeading, SegmentedChoice, SettingRow, Switch, TwoStepButton } from '../../../lib/controls';
import { showNotification } from '../../../shell/notifications';
import { useSetting } from '../../../shell/settings';
import { SectionHead } from './common';

export const terminalSectionTexts = {
  title: 'Terminal',
  subtitle: 'A real terminal running your own shell, with your own permissions.',
  noteBefore: 'Commands run as your normal Linux user. QuibOS never adds ',
  noteSudo: 'sudo',
  noteAfter:
    ', never asks for your password and never types anything into the terminal by itself. If a command needs admin rights, your system asks you directly.',
  textSize: 'Text size',
  textSizeText: 'Ctrl + and Ctrl − also work inside the terminal.',
  textSizeLabel: 'Terminal text size',
  cursor: 'Cursor',
  scrollback: 'Scrollback',
  scrollbackText: 'How many lines each tab remembers. More uses more memory.',
  copyOnSelect: 'Copy on select',
  copyOnSelectText: 'Selected text goes straight to the clipboard.',
  closeOnExit: 'Close the tab when the shell exits',
  closeOnExitText: 'Only after a clean exit; errors stay visible.',
  closeOnExitLabel: 'Close tab on exit',
  history: 'History',
  historyOnDrive: 'Keep command history on the drive',
  historyOnDriveText:
    "bash and zsh history is saved in data/terminal on your drive instead of this computer's home folder. Applies to new tabs. Shell config files that set their own HISTFILE take precedence.",
  historyOnDriveLabel: 'History on drive',
  clearHistory: 'Clear history on the drive',
  clear: 'Clear',
  confirmClear: 'Confirm clear',
  cleared: 'Terminal history cleared',
  clearFailed: "Couldn't clear history",
};

export const SLIDER_MIN = 9;
export const SLIDER_MAX = 24;

/** The slider's position for a stored size: sizes outside 9 to 24 (the window's keys reach 28) stand at the nearest end. */
export function sliderPosition(size: unknown): number {
  const value = typeof size === 'number' && Number.isFinite(size) ? size : 13;
  return Math.max(SLIDER_MIN, Math.min(SLIDER_MAX, Math.round(value)));
}

const cursorOptions = [
  { value: 'bar', label: 'Bar' },
  { value: 'block', label: 'Block' },
  { value: 'underline', label: 'Underline' },
] as const;

const scrollbackOptions = [
  { value: 1000, label: '1k' },
  { value: 10000, label: '10k' },
  { value: 50000, label: '50k' },
] as const;

export async function clearTerminalHistory(clear: () => Promise<unknown> = terminalCommands.historyClear): Promise<void> {
  const t = terminalSectionTexts;
  try {
    await clear();
    showNotification(t.cleared, '', 'success');
  } catch (failure) {
    showNotification(t.clearFailed, errorText(failure), 'error');
  }
}

export function Section() {
  const t = terminalSectionTexts;
  const [fontSize, setFontSize] = useSetting('terminal.fontSize');
  const [cursor, setCursor] = useSetting('terminal.cursorStyle');
  const [scrollback, setScrollback] = useSetting('terminal.scrollback');
  const [copyOnSelect, setCopyOnSelect] = useSetting('terminal.copyOnSelect');
  const [closeOnExit, setCloseOnExit] = useSetting('terminal.closeOnExit');
  const [historyOnDrive, setHistoryOnDrive] = useSetting('terminal.historyOnDrive');
  const position = sliderPosition(fontSize);
  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <p class="settings-note" data-field="terminal-note">
        {t.noteBefore}
        <code class="settings-mono">{t.noteSudo}</code>
        {t.noteAfter}
      </p>
      <Panel>
        <SettingRow title={t.textSize} description={t.textSizeText}>
          <div class="settings-slider">
            <input
              type="range"
              min={SLIDER_MIN}
              max={SLIDER_MAX}
              step={1}
              value={position}
              aria-label={t.textSizeLabel}
              onInput={(event) => void setFontSize(Number((event.target as HTMLInputElement).value))}
            />
            <span class="settings-slider__value">{`${position}px`}</span>
          </div>
        </SettingRow>
        <SettingRow title={t.cursor}>
          <SegmentedChoice options={cursorOptions} value={cursor} onChange={(value) => void setCursor(value)} label={t.cursor} />
        </SettingRow>
        <SettingRow title={t.scrollback} description={t.scrollbackText}>
          <SegmentedChoice
            options={scrollbackOptions}
            value={scrollback}
            onChange={(value) => void setScrollback(value)}
            label={t.scrollback}
          />
        </SettingRow>
        <SettingRow title={t.copyOnSelect} description={t.copyOnSelectText}>
          <Switch checked={copyOnSelect === true} onChange={(on) => void setCopyOnSelect(on)} label={t.copyOnSelect} />
        </SettingRow>
        <SettingRow title={t.closeOnExit} description={t.closeOnExitText}>
          <Switch checked={closeOnExit !== false} onChange={(on) => void setCloseOnExit(on)} label={t.closeOnExitLabel} />
        </SettingRow>
      </Panel>
      <SectionHeading title={t.history} />
      <Panel>
        <SettingRow title={t.historyOnDrive} description={t.historyOnDriveText}>
          <Switch checked={historyOnDrive !== false} onChange={(on) => void setHistoryOnDrive(on)} label={t.historyOnDriveLabel} />
        </SettingRow>
        <SettingRow title={t.clearHistory}>
          <TwoStepButton confirmLabel={t.confirmClear} onConfirm={() => void clearTerminalHistory()}>
            {t.clear}
          </TwoStepButton>
        </SettingRow>
      </Panel>
    </>
  );
}
