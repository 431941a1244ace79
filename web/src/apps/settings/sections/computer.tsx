// The Computer control section, loaded on first use: what this computer
// allows Computer mode (the report the Claude window shares), what Claude
// may do and when it must ask, and what it can see. Every control shows the
// stored setting or its default and writes only when the user changes it.

import { Check, RefreshCw, RotateCcw, ShieldCheck, X } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { computerCommands } from '../../../api/computer';
import { errorText } from '../../../lib/bridge';
import { Badge, Button, classes, Panel, SectionHeading, SegmentedChoice, SettingRow, Switch } from '../../../lib/controls';
import { showNotification } from '../../../shell/notifications';
import { useSetting } from '../../../shell/settings';
import type { ComputerReport } from '../../claude/computer';
import { claudeStore } from '../../claude/store';
import { SectionHead, Shimmer } from './common';
import './computer.css';

export const computerSectionTexts = {
  title: 'Computer control',
  subtitle: 'What Claude may do in Computer mode, and when it has to ask you first.',
  noticeFirst:
    'Claude only controls the computer in Computer mode, one task at a time, and only while the bar at the top of the screen is showing.',
  noticeStop: 'Stop',
  noticeRest:
    " ends the task immediately. Every action is checked in QuibOS's own code before it reaches your desktop, and everything Claude does is listed in Activity with a picture of where it acted. Nothing ever runs as an administrator.",
  onThisComputer: 'On this computer',
  checkAgain: ' Check again',
  available: 'Available',
  notAvailable: 'Not available',
  unknownDesktop: 'Unknown desktop',
  permissions: 'Computer-control permissions',
  observe: 'Looking at the screen',
  observeText: "Screenshots, zooming in and reading window names. Claude can't do anything without seeing.",
  interact: 'Clicking and typing',
  interactText: '“Once per task” asks before the first click or keystroke of each task; you can still pause or stop at any moment.',
  risky: 'Risky actions',
  riskyText:
    "Typing commands that delete, install or need admin rights, key combinations that lock or log out, and anything QuibOS doesn't recognise. This can't be turned off.",
  alwaysAsks: 'Always asks',
  commands: 'Let Claude run terminal commands',
  commandsText:
    'Claude may ask to run a command in your shell, with your normal permissions — never sudo. You approve each one and see its output. Off by default.',
  commandsSwitch: 'Allow terminal commands',
  maxSteps: 'Step limit per task',
  maxStepsText: 'Claude pauses after this many rounds of actions and waits for you to say “continue”.',
  whileWorking: 'While Claude works',
  hideWindow: 'Step QuibOS aside',
  hideWindowText: 'Minimizes the QuibOS window so Claude sees and uses your other apps. Approvals appear in the bar at the top of the screen.',
  hideWindowSwitch: 'Minimize QuibOS during tasks',
  pauseOnInput: 'Pause when I touch the mouse',
  pauseOnInputText: 'If you move the pointer while Claude works, it pauses so you can take over. Works on X11 desktops.',
  pauseOnInputSwitch: 'Pause on mouse movement',
  readUi: 'Read buttons and fields',
  readUiText:
    "Uses the accessibility bus (AT-SPI) to read the active window's controls by name. Only the active window, only when Claude asks.",
  readUiSwitch: 'Allow reading UI elements',
  forget: 'Forget the screen-sharing approval',
  forgetText:
    'On Wayland your desktop asked whether QuibOS may control the screen. QuibOS remembers that on the drive; forget it to be asked again next time.',
  forgetButton: ' Forget',
  forgotten: 'Approval forgotten',
  forgottenBody: 'Your desktop will ask again next time.',
  forgetFailed: "Couldn't forget the approval",
  fileAccess: 'File access permissions',
  chatMode: 'Chat mode',
  chatModeText: ' — Claude sees only the files you attach. Nothing else on this computer or your drive is sent.',
  computerMode: 'Computer mode',
  // The screenshots live in the conversation's own folder under the root.
  computerModeText:
    " — Claude sees what's on the screen, so it can read any file you or it open in an app. Its screenshots are saved with the conversation on your drive (conversations) and are deleted with it.",
  terminalCommands: 'Terminal commands',
  commandsAllowed: 'allowed, one approval each',
  commandsOff: 'turned off',
  commandsRest: '. A command can read and change anything your user account can, so each one is shown to you in full before it runs.',
  never: "QuibOS never gives Claude administrator rights, your passwords, your API key, or files outside what's on screen or attached.",
};

const t = computerSectionTexts;

const observeOptions = [
  { value: 'auto', label: 'Allow' },
  { value: 'ask', label: 'Ask each time' },
] as const;

const interactOptions = [
  { value: 'task', label: 'Ask once per task' },
  { value: 'ask', label: 'Ask every time' },
] as const;

const stepOptions = [
  { value: 20, label: '20' },
  { value: 60, label: '60' },
  { value: 150, label: '150' },
] as const;

/** The session as the report's first line names it. */
export function sessionName(kind: string): string {
  if (kind === 'x11') return 'X11';
  if (kind === 'wayland') return 'Wayland';
  return 'no graphical session';
}

function Report({ report }: { report: ComputerReport }) {
  return (
    <div class="cc-report" data-field="report">
      <p class="cc-report__line">
        <Badge tone={report.supported ? 'good' : 'warn'}>{report.supported ? t.available : t.notAvailable}</Badge>
        <span>
          {report.session.desktop ?? t.unknownDesktop}
          {' · '}
          {sessionName(report.session.kind)}
        </span>
        <span class="cc-report__backend">
          {'· '}
          {report.backendLabel}
        </span>
      </p>
      <ul class="cc-items">
        {report.items.map((item) => (
          <li key={item.id} class={classes('cc-item', item.available ? 'cc-item--on' : 'cc-item--off')} data-item={item.id}>
            <span class="cc-item__mark" aria-label={item.available ? 'available' : 'not available'}>
              {item.available ? <Check size={12} aria-hidden="true" /> : <X size={12} aria-hidden="true" />}
            </span>
            <span class="cc-item__text">
              <span class="cc-item__label">{item.label}</span>
              {item.note !== null && <span class="cc-item__note">{item.note}</span>}
            </span>
            <span class="cc-item__via">{item.via}</span>
          </li>
        ))}
      </ul>
      {report.notes.length > 0 && (
        <ul class="cc-notes">
          {report.notes.map((note, index) => (
            <li key={index}>{`• ${note}`}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** Forgets the stored screen-sharing approval and says how it went. */
export async function forgetApproval(forget: () => Promise<unknown> = computerCommands.forgetApproval): Promise<void> {
  try {
    await forget();
    showNotification(t.forgotten, t.forgottenBody, 'success');
  } catch (failure) {
    showNotification(t.forgetFailed, errorText(failure), 'error');
  }
}

export function Section() {
  const store = claudeStore;
  const report = store.report.value;
  const loading = store.reportLoading.value;
  const [observe, setObserve] = useSetting('computer.observe');
  const [interact, setInteract] = useSetting('computer.interact');
  const [commands, setCommands] = useSetting('computer.commands');
  const [maxSteps, setMaxSteps] = useSetting('computer.maxSteps');
  const [hideWindow, setHideWindow] = useSetting('computer.hideWindow');
  const [pauseOnInput, setPauseOnInput] = useSetting('computer.pauseOnUserInput');
  const [readUi, setReadUi] = useSetting('computer.readUi');
  const [forgetting, setForgetting] = useState(false);
  useEffect(() => void store.loadReport(), [store]);

  const forget = async () => {
    if (forgetting) return;
    setForgetting(true);
    try {
      await forgetApproval();
    } finally {
      setForgetting(false);
    }
  };

  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <div class="cc-notice" data-field="notice">
        <ShieldCheck size={16} aria-hidden="true" />
        <p>
          {t.noticeFirst} <strong>{t.noticeStop}</strong>
          {t.noticeRest}
        </p>
      </div>

      <SectionHeading
        title={t.onThisComputer}
        aside={
          <Button variant="subtle" disabled={loading} onClick={() => void store.loadReport(true)}>
            <RefreshCw size={13} aria-hidden="true" class={classes(loading && 'q-key-spin')} />
            {t.checkAgain}
          </Button>
        }
      />
      <Panel>{report === null ? <Shimmer height={96} label={t.onThisComputer} /> : <Report report={report} />}</Panel>

      <SectionHeading title={t.permissions} />
      <Panel>
        <SettingRow title={t.observe} description={t.observeText}>
          <SegmentedChoice options={observeOptions} value={observe === 'ask' ? 'ask' : 'auto'} onChange={(value) => void setObserve(value)} label={t.observe} />
        </SettingRow>
        <SettingRow title={t.interact} description={t.interactText}>
          <SegmentedChoice
            options={interactOptions}
            value={interact === 'ask' ? 'ask' : 'task'}
            onChange={(value) => void setInteract(value)}
            label={t.interact}
          />
        </SettingRow>
        <SettingRow title={t.risky} description={t.riskyText}>
          <Badge tone="warn">{t.alwaysAsks}</Badge>
        </SettingRow>
        <SettingRow title={t.commands} description={t.commandsText}>
          <Switch checked={commands === true} onChange={(on) => void setCommands(on)} label={t.commandsSwitch} />
        </SettingRow>
        <SettingRow title={t.maxSteps} description={t.maxStepsText}>
          <SegmentedChoice options={stepOptions} value={maxSteps} onChange={(value) => void setMaxSteps(value)} label={t.maxSteps} />
        </SettingRow>
      </Panel>

      <SectionHeading title={t.whileWorking} />
      <Panel>
        <SettingRow title={t.hideWindow} description={t.hideWindowText}>
          <Switch checked={hideWindow !== false} onChange={(on) => void setHideWindow(on)} label={t.hideWindowSwitch} />
        </SettingRow>
        <SettingRow title={t.pauseOnInput} description={t.pauseOnInputText}>
          <Switch checked={pauseOnInput !== false} onChange={(on) => void setPauseOnInput(on)} label={t.pauseOnInputSwitch} />
        </SettingRow>
        <SettingRow title={t.readUi} description={t.readUiText}>
          <Switch checked={readUi !== false} onChange={(on) => void setReadUi(on)} label={t.readUiSwitch} />
        </SettingRow>
        {report?.backend === 'portal' && (
          <SettingRow title={t.forget} description={t.forgetText}>
            <Button variant="subtle" disabled={forgetting} onClick={() => void forget()}>
              <RotateCcw size={13} aria-hidden="true" />
              {t.forgetButton}
            </Button>
          </SettingRow>
        )}
      </Panel>

      <SectionHeading title={t.fileAccess} />
      <Panel>
        <ul class="cc-bullets" data-field="file-access">
          <li>
            {'• '}
            <strong>{t.chatMode}</strong>
            {t.chatModeText}
          </li>
          <li>
            {'• '}
            <strong>{t.computerMode}</strong>
            {t.computerModeText}
          </li>
          <li data-field="commands-bullet">
            {'• '}
            <strong>{t.terminalCommands}</strong>
            {' — '}
            {commands === true ? t.commandsAllowed : t.commandsOff}
            {t.commandsRest}
          </li>
          <li>
            {'• '}
            {t.never}
          </li>
        </ul>
      </Panel>
    </>
  );
}
