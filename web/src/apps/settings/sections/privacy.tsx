// The Privacy & data section: exactly what QuibOS keeps and where, the
// activity history and the notifications to clear, and the newest lines
// of the log.

import { useEffect, useState } from 'preact/hooks';
import { activityCommands } from '../../../api/activity';
import { notificationsCommands } from '../../../api/notifications';
import { systemCommands } from '../../../api/system';
import { errorText } from '../../../lib/bridge';
import { Button, Panel, SectionHeading, SettingRow, TwoStepButton } from '../../../lib/controls';
import { notificationStore, showNotification } from '../../../shell/notifications';
import { windowStore } from '../../../shell/windows/store';
import { SectionHead } from './common';

export const privacyTexts = {
  title: 'Privacy & data',
  subtitle: 'Exactly what QuibOS stores, and where.',
  onDrive: 'On your drive',
  onComputer: 'On this computer',
  caches: 'Rendering caches in a private memory-only folder, deleted when QuibOS closes.',
  nothingElse: 'Nothing else. No autostart entries, services, or hidden files are created.',
  history: 'Activity history',
  historyText: 'Every app launch and system action QuibOS performs is recorded so you can review it.',
  view: 'View',
  clear: 'Clear',
  confirmClear: 'Confirm clear',
  historyCleared: 'Activity history cleared',
  historyFailed: "Couldn't clear history",
  notifications: 'Notifications',
  notificationsText: 'Remove all stored notifications.',
  notificationsCleared: 'Notifications cleared',
  recentLog: 'Recent log',
  refresh: 'refresh',
  loading: 'Loading…',
  emptyLog: 'The log is empty.',
};

/** A line of the inventory: its texts, with each place on the drive marked. */
export type InventoryLine = readonly (string | { place: string })[];

/** What lives on the drive, each line with its places. */
export const driveInventory: readonly InventoryLine[] = [
  ['Settings, notifications and the activity history — ', { place: 'database/quibos.db' }],
  ['Diagnostic log (never contains message text or keys) — ', { place: 'logs/quibos.log' }],
  ['Web storage for the interface — ', { place: 'data/webview/' }],
  ['Terminal command history (if enabled in Terminal settings) — ', { place: 'data/terminal/' }],
  ["Files you delete from the drive — the drive's own ", { place: '.Trash-<uid>' }, ' folder'],
  ['Conversations and their attachments — ', { place: 'conversations/' }],
  ['Your API key, encrypted with your passphrase — ', { place: 'config/secrets.vault' }],
  ['Installed plugins — ', { place: 'plugins/' }, '; their saved data is in the database and their files in My files › Plugins'],
  ['Your themes — ', { place: 'themes/' }, '; backups — ', { place: 'backups/' }],
];

/** How many lines of the log the section shows. */
export const LOG_LINES = 200;

export async function clearHistory(clear = activityCommands.actionLogClear): Promise<void> {
  try {
    await clear();
    showNotification(privacyTexts.historyCleared, '', 'success');
  } catch (failure) {
    showNotification(privacyTexts.historyFailed, errorText(failure), 'error');
  }
}

/** Empties the stored notifications and the page's list; a failure shows no confirmation. */
export async function clearNotifications(clear = notificationsCommands.notificationsClear): Promise<void> {
  try {
    await clear();
  } catch {
    return;
  }
  notificationStore.items.value = [];
  showNotification(privacyTexts.notificationsCleared, '', 'success');
}

function RecentLog() {
  const t = privacyTexts;
  const [lines, setLines] = useState<string[] | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    systemCommands.logsTail(LOG_LINES).then(
      (answer) => live && setLines(Array.isArray(answer) ? answer : []),
      () => live && setLines([]),
    );
    return () => {
      live = false;
    };
  }, [round]);
  return (
    <>
      <SectionHeading
        title={t.recentLog}
        aside={
          <button type="button" class="settings-link" onClick={() => setRound((n) => n + 1)}>
            {t.refresh}
          </button>
        }
      />
      <pre class="settings-log settings-mono settings-selectable" data-field="log">
        {lines === null ? t.loading : lines.length === 0 ? t.emptyLog : lines.join('\n')}
      </pre>
    </>
  );
}

export function PrivacySection() {
  const t = privacyTexts;
  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <Panel class="settings-inventory">
        <SectionHeading title={t.onDrive} />
        <ul>
          {driveInventory.map((line, index) => (
            <li key={index}>
              {line.map((part) => (typeof part === 'string' ? part : <code class="settings-mono">{part.place}</code>))}
            </li>
          ))}
        </ul>
        <SectionHeading title={t.onComputer} />
        <ul>
          <li>{t.caches}</li>
          <li>{t.nothingElse}</li>
        </ul>
      </Panel>
      <Panel>
        <SettingRow title={t.history} description={t.historyText}>
          <div class="settings-buttons">
            <Button onClick={() => void windowStore.open('activity')}>{t.view}</Button>
            <TwoStepButton confirmLabel={t.confirmClear} onConfirm={() => void clearHistory()}>
              {t.clear}
            </TwoStepButton>
          </div>
        </SettingRow>
        <SettingRow title={t.notifications} description={t.notificationsText}>
          <Button onClick={() => void clearNotifications()}>{t.clear}</Button>
        </SettingRow>
      </Panel>
      <RecentLog />
    </>
  );
}
