// The plugin script library in a real browser: a test parent page holding a
// sandboxed plugin page that loads the library twice, and a sibling frame.
// The parent plays the plugin host; the checks drive the plugin page.

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Frame, Page } from 'playwright-core';
import { launchChromium } from './browser';

const sdk = readFileSync(fileURLToPath(new URL('../../sdk/quibos-sdk.js', import.meta.url)), 'utf8');
const ORIGIN = 'http://plugin.test';

const pages: Record<string, [string, string]> = {
  '/parent.html': [
    'text/html',
    `<!doctype html><script>
      window.__got = [];
      window.addEventListener('message', (event) => {
        const from = event.source === document.getElementById('plugin').contentWindow ? 'plugin' : 'other';
        window.__got.push({ from, data: event.data });
      });
      window.__send = (message) => document.getElementById('plugin').contentWindow.postMessage({ quibos: 1, ...message }, '*');
    </script>
    <iframe id="plugin" sandbox="allow-scripts" src="plugin.html"></iframe>
    <iframe id="sibling" sandbox="allow-scripts" src="sibling.html"></iframe>`,
  ],
  '/plugin.html': [
    'text/html',
    `<!doctype html><head><script src="quibos-sdk.js"></script><script src="quibos-sdk.js"></script></head><body>plugin</body>`,
  ],
  '/sibling.html': ['text/html', '<!doctype html><body>sibling</body>'],
  '/quibos-sdk.js': ['text/javascript', sdk],
};

let browser: Browser;
let page: Page;
let plugin: Frame;
let sibling: Frame;

/** The part of window.quibos the checks use. */
interface Quibos {
  version: number;
  storage: { get: (key: string) => Promise<unknown> };
  notify: (title: string, body?: string) => Promise<unknown>;
  claude: { ask: (prompt: string, options?: { maxTokens?: number; system?: string }) => Promise<unknown> };
}

interface Got {
  from: string;
  data: Record<string, unknown>;
}

const got = () => page.evaluate(() => (window as unknown as { __got: Got[] }).__got);
const send = (message: Record<string, unknown>) =>
  page.evaluate((m) => (window as unknown as { __send: (m: unknown) => void }).__send(m), message);
/** The messages from the plugin page since `from`, without the marker. */
async function postedSince(from: number): Promise<Record<string, unknown>[]> {
  return (await got())
    .slice(from)
    .filter((g) => g.from === 'plugin')
    .map((g) => {
      const { quibos, ...rest } = g.data;
      expect(quibos).toBe(1);
      return rest;
    });
}

beforeAll(async () => {
  browser = await launchChromium();
  page = await browser.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const entry = pages[new URL(route.request().url()).pathname];
    return entry ? route.fulfill({ status: 200, contentType: entry[0], body: entry[1] }) : route.fulfill({ status: 404 });
  });
  await page.goto(`${ORIGIN}/parent.html`);
  await page.waitForFunction(() => (window as unknown as { __got: unknown[] }).__got.length > 0);
  plugin = page.frames().find((f) => f.url().endsWith('/plugin.html'))!;
  sibling = page.frames().find((f) => f.url().endsWith('/sibling.html'))!;
  await sibling.waitForLoadState();
  // Everything the page does is kept on the page, for the checks to read.
  await plugin.evaluate(() => {
    const w = window as unknown as { settled: Record<string, unknown> };
    w.settled = {};
  });
});
afterAll(async () => {
  await browser?.close();
});

describe('the script library', () => {
  it('posts one ready after two loads and cannot be replaced', async () => {
    expect(await got()).toEqual([{ from: 'plugin', data: { quibos: 1, kind: 'ready' } }]);
    const kept = await plugin.evaluate(() => {
      const q = (window as unknown as { quibos: { storage: { get: unknown }; version: number } }).quibos;
      const original = q.storage.get;
      const attempts = [
        () => ((window as unknown as { quibos: unknown }).quibos = {}),
        () => delete (window as unknown as { quibos?: unknown }).quibos,
        () => Object.defineProperty(window, 'quibos', { value: {} }),
        () => (q.storage.get = () => 'forged'),
        () => ((q as unknown as { version: number }).version = 2),
      ];
      for (const attempt of attempts) {
        try {
          attempt();
        } catch {
          // a frozen object may also throw
        }
      }
      const now = (window as unknown as { quibos: typeof q }).quibos;
      return now === q && now.storage.get === original && now.version === 1;
    });
    expect(kept).toBe(true);
  });

  it('numbers calls, settles replies in any order and ignores other senders', async () => {
    const start = (await got()).length;
    await plugin.evaluate(() => {
      const w = window as unknown as { quibos: Quibos; settled: Record<string, unknown> };
      const track = (name: string, promise: Promise<unknown>) =>
        promise.then(
          (value) => (w.settled[name] = { ok: value }),
          (error: Error) => (w.settled[name] = { error: error.message }),
        );
      track('get', w.quibos.storage.get('a'));
      track('notify', w.quibos.notify('Title'));
      track('ask', w.quibos.claude.ask('Hi'));
      track('askZero', w.quibos.claude.ask('Hi', { maxTokens: 0, system: 'S' }));
    });
    await expect.poll(async () => (await postedSince(start)).length).toBe(4);
    expect(await postedSince(start)).toEqual([
      { kind: 'call', id: 1, method: 'storage.get', params: { key: 'a' } },
      { kind: 'call', id: 2, method: 'notify', params: { title: 'Title', body: '' } },
      { kind: 'call', id: 3, method: 'claude.ask', params: { prompt: 'Hi', system: '', maxTokens: 1024 } },
      { kind: 'call', id: 4, method: 'claude.ask', params: { prompt: 'Hi', system: 'S', maxTokens: 1024 } },
    ]);

    // A sibling frame and the page itself post replies: both are ignored.
    await sibling.evaluate(() =>
      window.parent.frames[0]!.postMessage({ quibos: 1, kind: 'reply', id: 1, ok: true, result: 'forged' }, '*'),
    );
    await plugin.evaluate(() => window.postMessage({ quibos: 1, kind: 'reply', id: 1, ok: true, result: 'self' }, '*'));
    await send({ kind: 'reply', id: 2, ok: true, result: null });
    await send({ kind: 'reply', id: 3, ok: false, error: '' });
    await send({ kind: 'reply', id: 4, ok: false, error: 'slow down' });
    const settled = () => plugin.evaluate(() => (window as unknown as { settled: Record<string, unknown> }).settled);
    await expect.poll(settled).toEqual({
      notify: { ok: null },
      ask: { error: 'QuibOS refused the request' },
      askZero: { error: 'slow down' },
    });
    await send({ kind: 'reply', id: 1, ok: true, result: 'stored' });
    await send({ kind: 'reply', id: 1, ok: true, result: 'again' });
    await expect.poll(async () => (await settled()).get).toEqual({ ok: 'stored' });
  });

  it('answers tool calls with the handler\'s result or failure', async () => {
    await plugin.evaluate(() => {
      const q = (window as unknown as { quibos: { tools: { handle: (n: string, h: (input: unknown) => unknown) => void } } }).quibos;
      q.tools.handle('nothing', () => undefined);
      q.tools.handle('echo', async (input) => input);
      q.tools.handle('text', () => {
        throw 'plain text';
      });
      q.tools.handle('error', async () => {
        throw new Error('it broke');
      });
    });
    const start = (await got()).length;
    await send({ kind: 'tool', callId: 't1', name: 'missing', input: {} });
    await send({ kind: 'tool', callId: 't2', name: 'nothing', input: {} });
    await send({ kind: 'tool', callId: 't3', name: 'echo' });
    await send({ kind: 'tool', callId: 't4', name: 'text', input: {} });
    await send({ kind: 'tool', callId: 't5', name: 'error', input: {} });
    await expect.poll(async () => (await postedSince(start)).length).toBe(5);
    const results = (await postedSince(start)).sort((a, b) => String(a.callId).localeCompare(String(b.callId)));
    expect(results).toEqual([
      { kind: 'toolResult', callId: 't1', ok: false, error: 'This plugin has no handler for \u201cmissing\u201d.' },
      { kind: 'toolResult', callId: 't2', ok: true, result: null },
      { kind: 'toolResult', callId: 't3', ok: true, result: {} },
      { kind: 'toolResult', callId: 't4', ok: false, error: 'plain text' },
      { kind: 'toolResult', callId: 't5', ok: false, error: 'it broke' },
    ]);
  });

  it('applies themes and calls listeners registered before and after', async () => {
    await plugin.evaluate(() => {
      const w = window as unknown as { quibos: { ui: { onTheme: (l: (t: { name: string }) => void) => void } }; seen: string[] };
      w.seen = [];
      w.quibos.ui.onTheme((theme) => {
        w.seen.push(`early ${theme.name}`);
        throw new Error('a listener that throws');
      });
    });
    await send({ kind: 'theme', theme: { mode: 'light', name: 'Paper', vars: { '--quib-bg': '#f9f9f9' } } });
    await plugin.waitForFunction(() => (window as unknown as { seen: string[] }).seen.length === 1);
    const state = await plugin.evaluate(() => {
      const w = window as unknown as { quibos: { ui: { onTheme: (l: (t: { name: string }) => void) => void } }; seen: string[] };
      w.quibos.ui.onTheme((theme) => w.seen.push(`late ${theme.name}`));
      const root = document.documentElement;
      return {
        seen: w.seen,
        bg: root.style.getPropertyValue('--quib-bg'),
        scheme: root.style.colorScheme,
        attribute: root.dataset.theme,
      };
    });
    expect(state).toEqual({ seen: ['early Paper', 'late Paper'], bg: '#f9f9f9', scheme: 'light', attribute: 'light' });
  });
});
