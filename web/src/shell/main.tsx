import { render } from 'preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import '../lib/styles/base.css';
import { opensAtStart } from '../apps/welcome/start';
import { sessionCommands, type BootStatus } from '../api/session';
import { systemCommands } from '../api/system';
import { errorText, insideProgram, pageReady } from '../lib/bridge';
import { DisposableStore } from '../lib/disposables';
import { installRootEffects, startDesktopPolling } from './appearance';
import { applyArrangeParams, parseArrangeParams } from './arrange';
import { Desktop } from './Desktop';
import { installFileDrop } from './filedrop';
import { installDesktopKeys } from './keyboard';
import { notificationStore } from './notifications';
import { overlayStore } from './overlay';
import { pluginStore } from './plugins';
import { settingsStore } from './settings';
import { systemStore } from './system';
import { windowStore } from './windows/store';

// Until the boot screen takes over: the start-up report, the preferences,
// the system profile, the plugins and the notifications, loaded in the boot
// sequence's order; then the desktop.
async function start(): Promise<BootStatus> {
  const status = await sessionCommands.bootStatus();
  if (status.ok) {
    systemStore.setBoot(status.report);
    await settingsStore.load();
    systemStore.setInfo(await systemCommands.systemInfo());
    await pluginStore.load();
    await notificationStore.load().catch(() => undefined);
  }
  return status;
}

/** What the desktop keeps running once it is shown. */
function startDesktop(): () => void {
  const running = new DisposableStore();
  if (opensAtStart(systemStore.boot.peek(), settingsStore.read('welcome.seen'))) windowStore.open('welcome');
  running.add(startDesktopPolling());
  running.add(installDesktopKeys());
  if (insideProgram) {
    void installFileDrop().then((stop) => running.add(stop));
  } else {
    applyArrangeParams(parseArrangeParams(location.search), windowStore, overlayStore);
  }
  return () => running.dispose();
}

function Shell() {
  const [status, setStatus] = useState<{ text: string; ok: boolean }>({ text: 'Starting…', ok: false });
  useEffect(() => {
    const removeEffects = installRootEffects();
    start().then(
      (reply) => setStatus({ text: JSON.stringify(reply, null, 2), ok: reply.ok }),
      (failure: unknown) => setStatus({ text: errorText(failure), ok: false }),
    );
    void pageReady();
    return removeEffects;
  }, []);
  // In the same task as the desktop's first drawing: once its dock is in the
  // page, its shortcuts work.
  useLayoutEffect(() => (status.ok ? startDesktop() : undefined), [status.ok]);
  return (
    <main>
      {/* The start-up report stays in the page (shown only when the start failed) until the boot screen replaces it. */}
      <pre id="boot-status" class="boot-status" hidden={status.ok}>
        {status.text}
      </pre>
      {status.ok && <Desktop />}
    </main>
  );
}

render(<Shell />, document.getElementById('app')!);
