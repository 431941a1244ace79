import { render } from 'preact';
import { useEffect, useLayoutEffect } from 'preact/hooks';
import '../lib/styles/base.css';
import { backupCommands } from '../api/backup';
import { sessionCommands } from '../api/session';
import { systemCommands } from '../api/system';
import { terminalCommands } from '../api/terminal';
import { insideProgram, pageReady } from '../lib/bridge';
import { DisposableStore } from '../lib/disposables';
import { installRootEffects, startDesktopPolling } from './appearance';
import { applyArrangeParams, parseArrangeParams } from './arrange';
import { BootScreen, FailureScreen } from './boot/BootScreen';
import { BootSequence, type AutoBackup } from './boot/sequence';
import { Desktop } from './Desktop';
import { installFileDrop } from './filedrop';
import { installDesktopKeys } from './keyboard';
import { notificationStore, showNotification } from './notifications';
import { overlayStore } from './overlay';
import { pluginStore } from './plugins';
import { DriveWatch } from './session/state';
import { settingsStore } from './settings';
import { systemStore } from './system';
import { themeStore } from './theme/store';
import { windowStore } from './windows/store';

/** What the desktop keeps running for the page's life, from the moment it is shown. */
const running = new DisposableStore();

/** Resolves once the desktop is in the page, so that windows open into its measured area. */
let desktopDrawn: () => void = () => {};
const drawn = new Promise<void>((resolve) => (desktopDrawn = resolve));

/** The host file drop inside the program; the design preview's address parameters outside it. */
function setUpDesktop(): void {
  if (insideProgram) {
    void installFileDrop().then((stop) => running.add(stop));
  } else {
    applyArrangeParams(parseArrangeParams(location.search), windowStore, overlayStore);
  }
}

const boot = new BootSequence({
  bootStatus: sessionCommands.bootStatus,
  ...(insideProgram ? { closeTerminals: terminalCommands.closeAll } : {}),
  keepReport: (report) => systemStore.setBoot(report),
  loadSettings: () => settingsStore.load(),
  loadThemes: async () => {
    await themeStore.load();
    return themeStore.active.peek()?.name ?? '';
  },
  bootSequenceOn: () => settingsStore.read('appearance.bootSequence') !== false,
  systemInfo: systemCommands.systemInfo,
  keepSystemInfo: (info) => systemStore.setInfo(info),
  loadNotifications: () => notificationStore.load(),
  loadPlugins: () => pluginStore.load(),
  notify: (title, body, level) => notificationStore.push(title, body, level),
  autoBackup: () => backupCommands.autoCheck<AutoBackup | null>(),
  welcomeSeen: () => settingsStore.read('welcome.seen') === true,
  openWelcome: () => void drawn.then(() => windowStore.open('welcome')),
  setUpDesktop: () => void drawn.then(setUpDesktop),
});

const drive = new DriveWatch({ notify: ({ title, body, level }) => showNotification(title, body, level) });

function Shell() {
  const phase = boot.phase.value;
  const desktopShown = phase === 'leaving' || phase === 'ready';
  useEffect(() => {
    // The style sheet's own values hold until the preferences step has loaded the themes.
    const removeEffects = installRootEffects({
      applyTheme: () => {
        if (themeStore.loaded.peek()) themeStore.refresh();
      },
    });
    void boot.run();
    void pageReady();
    return removeEffects;
  }, []);
  // In the same task as the desktop's first drawing: once its dock is in the
  // page, its shortcuts work.
  useLayoutEffect(() => {
    if (!desktopShown) return undefined;
    const shown = new DisposableStore();
    shown.add(startDesktopPolling());
    shown.add(installDesktopKeys());
    shown.add(drive.start());
    desktopDrawn();
    return () => shown.dispose();
  }, [desktopShown]);
  return (
    <main>
      {desktopShown && <Desktop drive={drive} />}
      {(phase === 'boot' || phase === 'leaving') && <BootScreen boot={boot} />}
      {phase === 'error' && <FailureScreen boot={boot} />}
    </main>
  );
}

render(<Shell />, document.getElementById('app')!);
