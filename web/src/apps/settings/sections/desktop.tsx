// The Desktop section: the desktop's and the dock's rows, and the table of
// every launchable item with its place in the dock and on the desktop.

import { ChevronLeft, ChevronRight } from 'lucide-preact';
import { Button, Panel, SectionHeading, SegmentedChoice, SettingRow, Switch } from '../../../lib/controls';
import { dockList } from '../../../shell/dock/dock';
import { defaultDockKeys } from '../../../shell/dock/Dock';
import { launchableItems } from '../../../shell/launchable';
import { appOrder } from '../../../shell/registry';
import { settingsStore, useSetting } from '../../../shell/settings';
import { ItemPicture } from '../../../shell/tiles';
import { SectionHead } from './common';
import { dockKeysNow, itemRows, moveInDock, switchInList } from './desktop-items';

export const desktopTexts = {
  title: 'Desktop',
  subtitle: 'Choose what lives on your desktop and in the Dock.',
  icons: 'Desktop icons',
  iconSize: 'Icon size',
  clockWidget: 'Clock widget',
  clockWidgetText: 'The large clock in the top-right corner.',
  pulseWidget: 'System pulse widget',
  pulseWidgetText: 'Live CPU, memory and drive usage.',
  dockSize: 'Dock size',
  magnify: 'Dock magnification',
  magnifyText: 'Icons grow as your pointer moves across the dock.',
  toasts: 'Notification pop-ups',
  toastsText: 'When off, notifications still go to the notification center.',
  items: 'Apps & plugin panels',
  reset: 'reset',
  columns: ['Item', 'Order', 'Dock', 'Desktop'] as const,
  pluginPanel: 'Plugin panel',
  moveLeft: (title: string) => `Move ${title} left in the Dock`,
  moveRight: (title: string) => `Move ${title} right in the Dock`,
  inDock: (title: string) => `${title} in the Dock`,
  onDesktop: (title: string) => `${title} on the desktop`,
  tip: 'Tip: right-click a Dock icon to keep or remove it, and right-click the desktop to switch wallpaper or accent.',
  defaultDock: 'Default Dock',
};

export const sizeChoices = [
  { value: 'small', label: 'Small' },
  { value: 'medium', label: 'Medium' },
  { value: 'large', label: 'Large' },
] as const;

/** The default list of desktop icons: every app of the registry. */
export const defaultDesktopKeys: readonly string[] = appOrder;

function SwitchRow({ title, description, settingKey }: {
  title: string;
  description?: string;
  settingKey: 'desktop.icons' | 'desktop.clockWidget' | 'desktop.pulseWidget' | 'dock.magnify' | 'notifications.toasts';
}) {
  const [value, set] = useSetting(settingKey);
  return (
    <SettingRow title={title} description={description}>
      <Switch label={title} checked={value === true} onChange={(on) => void set(on)} />
    </SettingRow>
  );
}

function SizeRow({ title, settingKey }: { title: string; settingKey: 'desktop.iconSize' | 'dock.size' }) {
  const [value, set] = useSetting(settingKey);
  return (
    <SettingRow title={title}>
      <SegmentedChoice<string> label={title} options={sizeChoices} value={value} onChange={(v) => void set(v)} />
    </SettingRow>
  );
}

export function DesktopSection() {
  const t = desktopTexts;
  const launchable = launchableItems.value;
  const dock = dockList(settingsStore.stored$('dock.items'), defaultDockKeys);
  const desktop = dockList(settingsStore.stored$('desktop.items'), defaultDesktopKeys);
  const dockNow = dockKeysNow(dock, launchable);
  const rows = itemRows(dock, launchable);
  const writeDock = (keys: string[]) => void settingsStore.set('dock.items', keys);
  const reset = () => {
    void settingsStore.set('dock.items', defaultDockKeys.slice());
    void settingsStore.set('desktop.items', defaultDesktopKeys.slice());
  };
  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <Panel>
        <SwitchRow title={t.icons} settingKey="desktop.icons" />
        <SizeRow title={t.iconSize} settingKey="desktop.iconSize" />
        <SwitchRow title={t.clockWidget} description={t.clockWidgetText} settingKey="desktop.clockWidget" />
        <SwitchRow title={t.pulseWidget} description={t.pulseWidgetText} settingKey="desktop.pulseWidget" />
        <SizeRow title={t.dockSize} settingKey="dock.size" />
        <SwitchRow title={t.magnify} description={t.magnifyText} settingKey="dock.magnify" />
        <SwitchRow title={t.toasts} description={t.toastsText} settingKey="notifications.toasts" />
      </Panel>
      <SectionHeading
        title={t.items}
        aside={
          <button type="button" class="settings-link" onClick={reset}>
            {t.reset}
          </button>
        }
      />
      <Panel>
        <table class="settings-items">
          <thead>
            <tr>
              {t.columns.map((column) => (
                <th key={column} scope="col">
                  {column}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((item) => {
              const at = dockNow.indexOf(item.key);
              return (
                <tr key={item.key} data-item-key={item.key}>
                  <td>
                    <div class="settings-items__item">
                      <ItemPicture item={item} size={28} />
                      <span class="settings-items__names">
                        <span class="settings-items__title">{item.title}</span>
                        <span class="settings-items__subtitle">{item.plugin ? t.pluginPanel : item.subtitle}</span>
                      </span>
                    </div>
                  </td>
                  <td class="settings-items__order">
                    {at >= 0 && (
                      <>
                        <button
                          type="button"
                          class="settings-arrow"
                          aria-label={t.moveLeft(item.title)}
                          disabled={at === 0}
                          onClick={() => writeDock(moveInDock(dockNow, item.key, -1))}
                        >
                          <ChevronLeft size={15} aria-hidden="true" />
                        </button>
                        <button
                          type="button"
                          class="settings-arrow"
                          aria-label={t.moveRight(item.title)}
                          disabled={at === dockNow.length - 1}
                          onClick={() => writeDock(moveInDock(dockNow, item.key, 1))}
                        >
                          <ChevronRight size={15} aria-hidden="true" />
                        </button>
                      </>
                    )}
                  </td>
                  <td>
                    <Switch
                      label={t.inDock(item.title)}
                      checked={at >= 0}
                      onChange={(on) => writeDock(switchInList(dockNow, item.key, on))}
                    />
                  </td>
                  <td>
                    <Switch
                      label={t.onDesktop(item.title)}
                      checked={desktop.includes(item.key)}
                      onChange={(on) => void settingsStore.set('desktop.items', switchInList(desktop, item.key, on))}
                    />
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </Panel>
      <div class="settings-foot">
        <p class="settings-hint">{t.tip}</p>
        <Button onClick={() => void settingsStore.set('dock.items', defaultDockKeys.slice())}>{t.defaultDock}</Button>
      </div>
    </>
  );
}
