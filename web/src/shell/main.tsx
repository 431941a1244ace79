import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { callCommand, errorText } from '../lib/bridge';

function Boot() {
  const [text, setText] = useState('Starting…');
  useEffect(() => {
    callCommand<unknown>('boot_status')
      .then((status) => setText(JSON.stringify(status, null, 2)))
      .catch((error: unknown) => setText(errorText(error)));
  }, []);
  return (
    <main>
      <h1>QuibOS</h1>
      <pre id="boot-status">{text}</pre>
    </main>
  );
}

render(<Boot />, document.getElementById('app')!);
