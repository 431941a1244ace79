import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import '../lib/styles/base.css';
import { systemApi } from '../lib/api';
import { installRootEffects } from '../lib/appearance';
import { errorText, pageReady } from '../lib/bridge';

function Shell() {
  const [text, setText] = useState('Starting…');
  useEffect(() => {
    const removeEffects = installRootEffects();
    systemApi
      .bootStatus()
      .then((status) => setText(JSON.stringify(status, null, 2)))
      .catch((failure: unknown) => setText(errorText(failure)));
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
