// The four example plugins' pages in a real browser, each in a sandboxed
// frame of a parent page that plays the desktop's plugin host: it answers
// the pages' calls from its own storage and scripted results, pushes the
// launch context and storage changes, and runs tools in the background
// page. Focus Timer runs on a fake clock.

import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Frame, Page } from 'playwright-core';
import { launchChromium, resultsDir } from './browser';

const pluginsDir = fileURLToPath(new URL('../../../plugins', import.meta.url));
const sdkDir = fileURLToPath(new URL('../../sdk', import.meta.url));

/**
 * The parent page: one sandboxed frame of the page named by `src`, and the
 * host's side of the messages. `window.hostSetup` (set by the test before
 * the page loads) gives the launch context, stored values and scripted
 * answers by method.
 */
const HOST_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>host</title>
<style>html,body{margin:0;height:100%;background:#0b0a10}iframe{border:0;width:100%;height:100%}</style></head>
<body><script>
const setup = window.hostSetup || {};
const calls = (window.calls = []);
const storage = (window.storage = Object.assign({}, setup.storage || {}));
const toolResults = (window.toolResults = {});
window.title = null;
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
frame.src = new URLSearchParams(location.search).get('src');
document.body.append(frame);
const post = (message) => frame.contentWindow.postMessage(Object.assign({ quibos: 1 }, message), '*');
function answer(method, params) {
  const scripted = (setup.answers || {})[method];
  if (scripted !== undefined) {
    if (scripted && scripted.error) throw new Error(scripted.error);
    return typeof scripted === 'object' && scripted !== null && 'byToken' in scripted ? scripted.byToken[params.token] : scripted;
  }
  switch (method) {
    case 'storage.get': return Object.prototype.hasOwnProperty.call(storage, params.key) ? storage[params.key] : null;
    case 'storage.set': storage[params.key] = params.value; return true;
    case 'storage.delete': delete storage[params.key]; return true;
    case 'storage.keys': return Object.keys(storage).sort();
    case 'notify': return null;
    case 'folder.write': return '/media/you/QUIBOS/QuibOS/files/Plugins/' + (setup.id || 'plugin') + '/' + params.name;
    case 'ui.setTitle': window.title = params.title; return null;
    default: throw new Error('unknown plugin request “' + method + '”');
  }
}
window.addEventListener('message', (event) => {
  if (event.source !== frame.contentWindow) return;
  const data = event.data;
  if (!data || data.quibos !== 1) return;
  if (data.kind === 'ready') {
    post({ kind: 'theme', theme: { mode: 'dark', name: 'Dark', vars: {} } });
    // As the desktop does for a tool run that started the page: the call goes out at once.
    if (setup.toolOnReady) post({ kind: 'tool', callId: 'early', name: setup.toolOnReady.name, input: setup.toolOnReady.input });
    if (!setup.background) post({ kind: 'launch', context: setup.launch || { panel: 'main' } });
    window.pageReady = true;
  } else if (data.kind === 'call') {
    calls.push({ method: data.method, params: data.params });
    let result;
    try {
      result = answer(data.method, data.params);
    } catch (failure) {
      post({ kind: 'reply', id: data.id, ok: false, result: null, error: failure.message });
      return;
    }
    Promise.resolve(result).then((value) => post({ kind: 'reply', id: data.id, ok: true, result: value === undefined ? null : value, error: null }));
  } else if (data.kind === 'toolResult') {
    toolResults[data.callId] = data;
  }
});
let tools = 0;
window.runTool = (name, input) => new Promise((resolve) => {
  const callId = 't' + ++tools;
  post({ kind: 'tool', callId, name, input });
  const wait = () => (toolResults[callId] ? resolve(toolResults[callId]) : setTimeout(wait, 10));
  wait();
});
window.storageChanged = (key) => post({ kind: 'storageChanged', key });
</script></body></html>`;

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

/** Serves the parent page and /plugin/<id>/<file> from the plugins folder, with the script library and style sheet. */
function serve(): Promise<Server> {
  const server = createServer((request, response) => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    if (url.pathname === '/host.html') {
      response.writeHead(200, { 'content-type': TYPES['.html']! }).end(HOST_PAGE);
      return;
    }
    const match = /^\/plugin\/([a-z0-9-]+)\/(.+)$/.exec(url.pathname);
    if (!match) {
      response.writeHead(404).end();
      return;
    }
    const [, id, file] = match as unknown as [string, string, string];
    const path = file === 'quibos-sdk.js' || file === 'quibos-ui.css' ? join(sdkDir, file) : normalize(join(pluginsDir, id, file));
    if (!path.startsWith(sdkDir + sep) && !path.startsWith(join(pluginsDir, id) + sep)) {
      response.writeHead(403).end();
      return;
    }
    // A background script that comes late, as it may from a busy drive: the page's
    // library has said it is ready before the tool handlers are there.
    const delay = file === 'background.js' ? 300 : 0;
    readFile(path).then(
      (body) =>
        setTimeout(() => response.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' }).end(body), delay),
      () => response.writeHead(404).end(),
    );
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

let browser: Browser;
let server: Server;
let base: string;
let page: Page;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), serve()]);
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
});
afterAll(async () => {
  await browser?.close();
  await new Promise((done) => server?.close(done));
});
afterEach(async () => {
  await page?.close();
});

interface HostSetup {
  id: string;
  background?: boolean;
  toolOnReady?: { name: string; input: unknown };
  launch?: unknown;
  storage?: Record<string, unknown>;
  answers?: Record<string, unknown>;
}
interface HostCall {
  method: string;
  params: Record<string, unknown>;
}

/** Opens a plugin page in the parent page and waits for its library's first message. */
async function open(setup: HostSetup, file: string, fakeClock?: number): Promise<Frame> {
  page = await browser.newPage({ viewport: { width: 820, height: 560 } });
  if (fakeClock !== undefined) await page.clock.install({ time: fakeClock });
  await page.addInitScript((value) => {
    (window as unknown as { hostSetup: unknown }).hostSetup = value;
  }, setup);
  await page.goto(`${base}/host.html?src=${encodeURIComponent(`/plugin/${setup.id}/${file}`)}`);
  await page.waitForFunction(() => (window as unknown as { pageReady?: boolean }).pageReady === true);
  const frame = page.frames().find((f) => f.url().endsWith(`/plugin/${setup.id}/${file}`));
  if (!frame) throw new Error('the plugin frame is missing');
  return frame;
}

const hostCalls = (method?: string) =>
  page.evaluate((m) => (window as unknown as { calls: HostCall[] }).calls.filter((c) => m === undefined || c.method === m), method);
const stored = () => page.evaluate(() => (window as unknown as { storage: Record<string, unknown> }).storage);
const runTool = (name: string, input: unknown) =>
  page.evaluate(
    ([n, i]) => (window as unknown as { runTool: (n: unknown, i: unknown) => Promise<{ ok: boolean; result?: unknown; error?: string }> }).runTool(n, i),
    [name, input] as const,
  );

async function shot(name: string) {
  await page.screenshot({ path: join(resultsDir(), `${name}.png`) });
}

describe('Quick Notes', { timeout: 60_000 }, () => {
  const manyNotes = () => {
    const storage: Record<string, unknown> = {};
    for (let i = 1; i <= 25; i++) storage[`note:n${i}`] = { id: `n${i}`, title: `Shopping ${i}`, text: 'milk and eggs', updated: 1_700_000_000_000 + i * 60_000 };
    storage['note:other'] = { id: 'other', title: 'Other', text: 'nothing here', updated: 1_800_000_000_000 };
    storage['settings'] = { not: 'a note' };
    return storage;
  };

  it('answers its three tools for Claude', async () => {
    await open({ id: 'quick-notes', background: true, storage: manyNotes() }, 'background.html');
    const found = await runTool('search_notes', { query: 'MILK' });
    expect(found.ok).toBe(true);
    const sections = String(found.result).split('\n\n');
    expect(sections).toHaveLength(20);
    expect(sections[0]).toBe('## Shopping 25\nmilk and eggs');
    expect(sections[19]).toBe('## Shopping 6\nmilk and eggs');
    expect(await runTool('search_notes', { query: 'Zebra' })).toMatchObject({ ok: true, result: 'No notes contain “Zebra”.' });

    expect(await runTool('add_note', { title: '   ', text: 'from Claude' })).toMatchObject({ ok: true, result: 'Saved the note “Untitled”.' });
    expect(await hostCalls('notify')).toEqual([{ method: 'notify', params: { title: 'Note added', body: 'Claude saved “Untitled” to Quick Notes.' } }]);
    const added = Object.entries(await stored()).filter(([key]) => key.startsWith('note:') && !/^note:(n\d+|other)$/.test(key));
    expect(added).toHaveLength(1);
    const [key, note] = added[0]! as [string, { id: string; title: string; text: string; updated: number }];
    expect(key).toBe(`note:${note.id}`);
    expect(note).toMatchObject({ title: 'Untitled', text: 'from Claude' });
    expect(note.id).toMatch(/^[0-9a-z]+[0-9a-z]{4}$/);
    expect(await runTool('add_note', { title: 'x'.repeat(130), text: '' })).toMatchObject({ result: `Saved the note “${'x'.repeat(120)}”.` });
  });

  it('answers a tool call that comes as soon as its page says it is ready', async () => {
    await open({ id: 'quick-notes', background: true, toolOnReady: { name: 'add_note', input: { title: 'Groceries', text: 'milk' } } }, 'background.html');
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { toolResults: Record<string, unknown> }).toolResults.early))
      .toMatchObject({ ok: true, result: 'Saved the note “Groceries”.' });
  });

  it('lists notes newest first with their UTC change times, or says there are none', async () => {
    await open(
      {
        id: 'quick-notes',
        background: true,
        storage: {
          'note:a': { id: 'a', title: 'Older', text: '', updated: Date.UTC(2025, 2, 1, 9, 5) },
          'note:b': { id: 'b', title: '', text: 'no title', updated: Date.UTC(2025, 2, 2, 23, 59) },
        },
      },
      'background.html',
    );
    expect((await runTool('list_notes', {})).result).toBe('- Untitled (changed 2025-03-02 23:59 UTC)\n- Older (changed 2025-03-01 09:05 UTC)');
    expect(await runTool('unknown_tool', {})).toMatchObject({ ok: false, error: 'This plugin has no handler for “unknown_tool”.' });
    await page.evaluate(() => {
      const w = window as unknown as { storage: Record<string, unknown> };
      for (const key of Object.keys(w.storage)) delete w.storage[key];
    });
    expect((await runTool('list_notes', {})).result).toBe('There are no notes yet.');
  });

  it('creates, edits, exports and deletes a note, and shows notes another page adds', async () => {
    const frame = await open({ id: 'quick-notes' }, 'index.html');
    await frame.getByText('No notes yet. Click New, or ask Claude to “add a note” in Chat mode.').waitFor();
    expect(await frame.getByText('Choose a note, or create one.').isVisible()).toBe(true);
    await frame.getByRole('button', { name: 'New' }).click();
    expect(await frame.locator('#title').inputValue()).toBe('New note');
    await expect.poll(async () => Object.values(await stored()).map((n) => (n as { title: string }).title)).toEqual(['New note']);

    await frame.locator('#title').fill('..a/b:c');
    expect(await frame.locator('#status').textContent()).toBe('Saving…');
    await frame.locator('#text').fill('Buy milk');
    await frame.getByRole('button', { name: 'Save to My files' }).click();
    await frame.getByText(/^Saved to /).waitFor();
    expect(await hostCalls('folder.write')).toEqual([{ method: 'folder.write', params: { name: 'a-b-c.md', content: '# ..a/b:c\n\nBuy milk\n' } }]);
    expect(await frame.locator('#status').textContent()).toBe('Saved to /media/you/QUIBOS/QuibOS/files/Plugins/quick-notes/a-b-c.md');
    // The export wrote the pending save first.
    expect(Object.values(await stored())).toEqual([expect.objectContaining({ title: '..a/b:c', text: 'Buy milk' })]);

    // Claude adds a note through the background page: the open list shows it.
    await page.evaluate(() => {
      const w = window as unknown as { storage: Record<string, unknown>; storageChanged: (key: string) => void };
      w.storage['note:zz'] = { id: 'zz', title: 'Groceries', text: 'eggs', updated: Date.now() + 1000 };
      w.storageChanged('note:zz');
    });
    await expect.poll(() => frame.locator('.note-title').allTextContents()).toEqual(['Groceries', '..a/b:c']);
    await frame.locator('#search').fill('EGGS');
    expect(await frame.locator('.note-title').allTextContents()).toEqual(['Groceries']);
    await frame.locator('#search').fill('');
    await shot('quick-notes');

    const remove = frame.locator('#delete');
    await remove.click();
    expect(await remove.textContent()).toBe('Click again to delete');
    await remove.click();
    await frame.getByText('Choose a note, or create one.').waitFor();
    expect(Object.keys(await stored())).toEqual(['note:zz']);
    expect(await frame.locator('.note-title').allTextContents()).toEqual(['Groceries']);
  });

  it('names an exported note from its title', async () => {
    const cases: [string, string][] = [
      ['..a/b:c', 'a-b-c.md'],
      ['a*b?c"d<e>f|g\\h', 'a-b-c-d-e-f-g-h.md'],
      ['tab\there', 'tab-here.md'],
      ['...', 'note.md'],
      ['y'.repeat(100), `${'y'.repeat(80)}.md`],
    ];
    const frame = await open({ id: 'quick-notes' }, 'index.html');
    await frame.getByRole('button', { name: 'New' }).click();
    for (const [title] of cases) {
      await frame.locator('#title').fill(title);
      await frame.getByRole('button', { name: 'Save to My files' }).click();
    }
    await expect.poll(async () => (await hostCalls('folder.write')).length).toBe(cases.length);
    expect((await hostCalls('folder.write')).map((c) => c.params.name)).toEqual(cases.map(([, name]) => name));
  });
});

describe('Text Tools', { timeout: 60_000 }, () => {
  const figures = (frame: Frame) =>
    Promise.all(['#words', '#chars', '#lines', '#reading'].map((id) => frame.locator(id).textContent()));

  it('counts words, characters, lines and reading time, and cleans up text', async () => {
    const frame = await open({ id: 'text-tools' }, 'index.html');
    const text = frame.locator('#text');
    const cases: [string, (string | null)[]][] = [
      ['', ['0', '0', '0', '0 min']],
      ["don't stop-gap — ’twas 42", ['4', '25', '1', '< 1 min']],
      // A text area keeps CR LF as LF.
      ['one\r\ntwo\nthree', ['3', '13', '3', '< 1 min']],
      [Array(100).fill('word').join(' '), ['100', '499', '1', '< 1 min']],
      [Array(345).fill('word').join(' '), ['345', '1,724', '1', '2 min']],
    ];
    for (const [value, expected] of cases) {
      await text.fill(value);
      expect(await figures(frame), JSON.stringify(value.slice(0, 30))).toEqual(expected);
    }
    await text.fill('The cat and the dog. The cat sat; a cat ran with dogs and cats.');
    expect(await frame.locator('#top li').allTextContents()).toEqual(['cat (3)', 'dog (1)', 'sat (1)', 'ran (1)', 'dogs (1)', 'cats (1)']);

    const transform = async (input: string, button: string) => {
      await text.fill(input);
      await frame.getByRole('button', { name: button, exact: true }).click();
      return text.inputValue();
    };
    expect(await transform('hello World', 'UPPERCASE')).toBe('HELLO WORLD');
    expect(await transform('HELLO World', 'lowercase')).toBe('hello world');
    expect(await transform('the (quick) "brown" fox-trot ‘ok’', 'Title Case')).toBe('The (Quick) "Brown" Fox-Trot ‘Ok’');
    expect(await transform('pear\napple\nfig', 'Sort lines')).toBe('apple\nfig\npear');
    expect(await transform('a\nb\na\nc\nb', 'Remove duplicate lines')).toBe('a\nb\nc');
    expect(await transform('  one  \n\n\n\ntwo   ', 'Trim spaces')).toBe('one\n\ntwo');
    await frame.getByRole('button', { name: 'Clear' }).click();
    expect(await text.inputValue()).toBe('');
    expect(await frame.locator('#source').textContent()).toBe('Paste or type text.');
  });

  it('asks Claude for a summary of the trimmed text and saves the text under the trimmed name', async () => {
    const frame = await open({ id: 'text-tools', answers: { 'claude.ask': '• one\n• two' } }, 'index.html');
    await frame.getByRole('button', { name: 'Summarize with Claude' }).click();
    expect(await frame.locator('#summary').textContent()).toBe("There's no text to summarize.");
    await frame.locator('#text').fill('  Some long text.  ');
    await frame.getByRole('button', { name: 'Summarize with Claude' }).click();
    await frame.getByText('• one').waitFor();
    expect(await hostCalls('claude.ask')).toEqual([
      {
        method: 'claude.ask',
        params: { prompt: 'Some long text.', system: "Summarize the user's text in 3–6 short bullet points. Plain text, no preamble.", maxTokens: 600 },
      },
    ]);
    await frame.locator('#filename').fill('  out.txt ');
    await frame.getByRole('button', { name: 'Save to My files' }).click();
    await frame.getByText('Saved to /media/you/QUIBOS/QuibOS/files/Plugins/text-tools/out.txt').waitFor();
    expect((await hostCalls('folder.write'))[0]?.params).toEqual({ name: 'out.txt', content: '  Some long text.  ' });
  });

  it('opens the file of its Files action, and says when it is not text', async () => {
    const launch = (name: string, token: string) => ({ panel: 'main', action: 'stats', files: [{ token, name, size: 1024, mime: null }] });
    const answers = {
      'files.read': {
        byToken: {
          md: { name: 'notes.md', size: 1024, mime: 'text/markdown', text: '# Notes\n\nOne two three.' },
          png: { name: 'photo.png', size: 2048, mime: 'image/png', dataUrl: 'data:image/png;base64,AAAA' },
        },
      },
    };
    let frame = await open({ id: 'text-tools', launch: launch('notes.md', 'md'), answers }, 'index.html');
    await frame.getByText("notes.md · 1.0 KB (changes here don't touch the file)").waitFor();
    expect(await frame.locator('#text').inputValue()).toBe('# Notes\n\nOne two three.');
    expect(await frame.locator('#words').textContent()).toBe('4');
    expect(await frame.locator('#filename').inputValue()).toBe('notes-edited.md');
    await expect.poll(() => page.evaluate(() => (window as unknown as { title: string | null }).title)).toBe('Text Tools — notes.md');
    expect(await hostCalls('files.read')).toEqual([{ method: 'files.read', params: { token: 'md' } }]);
    await shot('text-tools');
    await page.close();

    frame = await open({ id: 'text-tools', launch: launch('photo.png', 'png'), answers }, 'index.html');
    await frame.getByText("photo.png isn't a text file.").waitFor();
    expect(await frame.locator('#text').inputValue()).toBe('');
  });
});

describe('Focus Timer', { timeout: 60_000 }, () => {
  const NOON = Date.UTC(2026, 0, 15, 12, 0, 0);

  it('follows every fourth focus period with a long break, and counts anew on another day', async () => {
    const frame = await open(
      { id: 'focus-timer', storage: { settings: { focus: 1, short: 2, long: 3 }, stats: { day: '2026-01-14', count: 7 } } },
      'index.html',
      NOON,
    );
    await expect.poll(() => frame.locator('#time').textContent()).toBe('01:00');
    expect(await frame.locator('#count').textContent()).toBe('0 focus sessions today');
    const currentMode = () => frame.locator('[data-mode].is-current').textContent();
    const finishPeriod = async () => {
      await frame.getByRole('button', { name: /^(Start|Resume)$/ }).click();
      await page.clock.runFor(3 * 60_000 + 500);
    };
    const after: [string | null, string | null, string | null][] = [];
    for (let period = 1; period <= 4; period++) {
      await finishPeriod();
      after.push([await currentMode(), await frame.locator('#time').textContent(), await frame.locator('#count').textContent()]);
      await finishPeriod();
    }
    expect(after).toEqual([
      ['Short break', '02:00', '1 focus session today'],
      ['Short break', '02:00', '2 focus sessions today'],
      ['Short break', '02:00', '3 focus sessions today'],
      ['Long break', '03:00', '4 focus sessions today'],
    ]);
    expect((await stored()).stats).toEqual({ day: '2026-01-15', count: 4 });
    const notes = (await hostCalls('notify')).map((c) => c.params.title);
    expect(notes).toEqual(Array(4).fill(['Focus session done', "Break's over"]).flat());
    expect((await hostCalls('notify'))[0]?.params.body).toBe('Nice work. Time for a break.');
    expect((await hostCalls('notify'))[1]?.params.body).toBe('Ready for the next focus session?');
  });

  it('pauses and resumes, shows the time in the title while running, and bounds the minute fields', async () => {
    const frame = await open({ id: 'focus-timer' }, 'index.html', NOON);
    await expect.poll(() => frame.locator('#time').textContent()).toBe('25:00');
    expect(await frame.locator('#focus').getAttribute('max')).toBe('180');
    expect(await frame.locator('#break').getAttribute('max')).toBe('60');
    await frame.getByRole('button', { name: 'Start' }).click();
    await page.clock.runFor(61_000);
    expect(await frame.locator('#time').textContent()).toBe('23:59');
    await expect.poll(() => page.evaluate(() => (window as unknown as { title: string | null }).title)).toBe('Focus Timer — 23:59');
    await frame.getByRole('button', { name: 'Pause' }).click();
    await page.clock.runFor(120_000);
    expect(await frame.locator('#time').textContent()).toBe('23:59');
    await frame.getByRole('button', { name: 'Resume' }).waitFor();
    await expect.poll(() => page.evaluate(() => (window as unknown as { title: string | null }).title)).toBe('Focus Timer');
    await shot('focus-timer');
    await frame.getByRole('button', { name: 'Reset' }).click();
    await frame.getByRole('button', { name: 'Start' }).waitFor();
    expect(await frame.locator('#time').textContent()).toBe('25:00');

    const cases: [string, string, unknown][] = [
      ['#break', '10', { focus: 25, short: 10, long: 30 }],
      ['#break', '500', { focus: 25, short: 180, long: 540 }],
      ['#break', '100', { focus: 25, short: 100, long: 300 }],
      ['#focus', '', { focus: 1, short: 100, long: 300 }],
      ['#focus', '0', { focus: 1, short: 100, long: 300 }],
      ['#focus', '45', { focus: 45, short: 100, long: 300 }],
    ];
    for (const [field, value, settings] of cases) {
      await frame.locator(field).fill(value);
      await frame.locator(field).dispatchEvent('change');
      await expect.poll(async () => (await stored()).settings, { message: `${field} ${value}` }).toEqual(settings);
    }
    // Not running: the focus period starts over at its new length.
    expect(await frame.locator('#time').textContent()).toBe('45:00');
  });
});

describe('Linux Toolbox', { timeout: 60_000 }, () => {
  const GiB = 1024 ** 3;
  const rows = (frame: Frame) =>
    frame.locator('#facts').evaluate((list) => {
      const out: string[] = [];
      const items = [...list.children];
      for (let i = 0; i < items.length; i += 2) out.push(`${items[i]!.textContent}: ${items[i + 1]!.textContent}`);
      return out;
    });

  it('lists the system facts it is given, and an error as a single row', async () => {
    const full = {
      os: 'Debian GNU/Linux 12 (bookworm)',
      kernel: '6.1.0-18-amd64',
      desktop: 'GNOME',
      session: 'wayland',
      cpu: 'AMD Ryzen 7 5800U',
      cores: 16,
      memoryTotal: 16 * GiB,
      memoryAvailable: 6 * GiB,
      driveTotal: 64 * GiB,
      driveFree: 40.25 * GiB,
    };
    let frame = await open({ id: 'linux-toolbox', answers: { 'system.info': full } }, 'index.html');
    await expect.poll(() => rows(frame)).toEqual([
      'System: Debian GNU/Linux 12 (bookworm)',
      'Kernel: 6.1.0-18-amd64',
      'Desktop: GNOME (wayland)',
      'Processor: AMD Ryzen 7 5800U · 16 cores',
      'Memory: 10.0 GB used of 16.0 GB',
      'QuibOS drive: 40.3 GB free of 64.0 GB',
    ]);
    expect(await frame.locator('.bar span').evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.width))).toEqual(['63%', '37%']);
    expect(await frame.getByText('Terminal snippets from this plugin are in Terminal › Snippets. They only type the command; nothing runs until you press Enter.').count()).toBe(1);
    await shot('linux-toolbox');
    await page.close();

    frame = await open(
      { id: 'linux-toolbox', answers: { 'system.info': { os: null, kernel: null, desktop: null, session: null, cpu: null, cores: null, memoryTotal: null, driveTotal: null } } },
      'index.html',
    );
    await expect.poll(() => rows(frame)).toEqual(['System: Unknown', 'Kernel: —', 'Desktop: Unknown', 'Processor: Unknown']);
    await page.close();

    frame = await open({ id: 'linux-toolbox', answers: { 'system.info': { error: 'permission not granted: Read system information (system).' } } }, 'index.html');
    await expect.poll(() => rows(frame)).toEqual(['Error: permission not granted: Read system information (system).']);
    await frame.getByRole('button', { name: 'Refresh' }).click();
    expect(await hostCalls('system.info')).toHaveLength(2);
  });
});
