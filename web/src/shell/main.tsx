import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import '../lib/styles/base.css';
import { sessionCommands } from '../api/session';
import { systemCommands } from '../api/system';
import { errorText, pageReady } from '../lib/bridge';
import { installRootEffects } from './appearance';
import { settingsStore } from './settings';
import { systemStore } from './system';

// Until the boot screen takes over: the start-up report, the preferences
// and the system profile, loaded in the boot sequence's order.
async function start(): Promise<string> {
  const status = await sessionCommands.bootStatus();
  if (status.ok) {
    systemStore.setBoot(status.report);
    await settingsStore.load();
    systemStore.setInfo(await systemCommands.systemInfo());
  }
  return JSON.stringify(status, null, 2);
}

function Shell() {
  const [text, setText] = useState('Starting…');
  useEffect(() => {
    const removeEffects = installRootEffects();
    start().then(setText, (failure: unknown) => setText(errorText(failure)));
    void pageReady();
    return removeEffects;
  }, []);
  return (
    <main>
      <h1>QuibOS</h1>
      <pre id="boot-status">{text}</pre>
    </main>
  );
}

render(<Shell />, document.getElementById('app')!);
