// The front-end plugin host: which messages it answers and in whose name,
// the window methods, storage changes, and tool runs in background pages,
// on fake clocks.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PluginInfo } from '../../src/api/plugins';
import type { Json } from '../../src/lib/host';
import { hostTexts, pluginThemePayload, PluginHost, type PluginFrameRecord } from '../../src/plugin-host/host';
import { PluginStore } from '../../src/shell/plugins';
import { applyTheme, defaultTheme, themeVariables } from '../../src/shell/theme/engine';
import { SettingsStore } from '../../src/shell/settings';
import { WindowStore } from '../../src/shell/windows/store';

function plugin(id: string, fields: Partial<PluginInfo> = {}): PluginInfo {
  return {
    id,
    name: `${id[0]!.toUpperCase()}${id.slice(1)}`,
    description: null,
    icon: null,
    enabled: true,
    status: 'enabled',
    panels: [
      { id: 'main', title: 'Main', width: null, height: null, entry: 'index.html' },
      { id: 'more', title: 'More', width: null, height: null, entry: 'more.html' },
    ],
    hasBackground: true,
    background: 'bg.html',
    ...fields,
  };
}

/** A frame whose page records what the host posts to it. */
interface FakeFrame {
  record: PluginFrameRecord;
  window: object;
  inbox: Record<string, unknown>[];
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

function setUp(plugins: PluginInfo[] = [plugin('notes'), plugin('other'), plugin('quiet', { hasBackground: false, background: null })]) {
  const store = new PluginStore(async () => plugins);
  const settings = new SettingsStore(
    async () => ({}),
    async () => undefined,
  );
  const windows = new WindowStore({ settings, area: () => ({ width: 1440, height: 864 }) });
  const calls: [string, string, Json][] = [];
  const notified: unknown[] = [];
  const answers = new Map<string, unknown>();
  const host = new PluginHost({
    plugins: store,
    windows,
    call: async (id, method, params) => {
      calls.push([id, method, params]);
      if (answers.has(method)) {
        const answer = answers.get(method);
        if (answer instanceof Error) throw answer;
        return answer;
      }
      return null;
    },
    notify: (record) => void notified.push(record),
    target: { addEventListener: () => undefined },
  });
  const frame = (pluginId: string, kind: 'panel' | 'background', winId?: string): FakeFrame => {
    const inbox: Record<string, unknown>[] = [];
    const page = { postMessage: (message: Record<string, unknown>) => void inbox.push(message) };
    const record: PluginFrameRecord = {
      el: { contentWindow: page } as unknown as HTMLIFrameElement,
      ready: false,
      pluginId,
      kind,
      ...(winId ? { winId } : {}),
      launch: kind === 'panel' ? { panel: 'main' } : null,
    };
    host.register(record);
    return { record, window: page, inbox };
  };
  const send = (from: FakeFrame | object, data: unknown, origin = 'null') =>
    host.handleMessage({ source: 'window' in from ? from.window : from, origin, data } as unknown as MessageEvent);
  const ready = (f: FakeFrame) => {
    send(f, { quibos: 1, kind: 'ready' });
    f.inbox.length = 0;
  };
  const replies = (f: FakeFrame) => f.inbox.filter((m) => m.kind === 'reply');
  return { host, store, windows, calls, notified, answers, frame, send, ready, replies, load: store.load() };
}

beforeEach(() => {
  applyTheme(defaultTheme, 'theme', { style: { setProperty: () => undefined }, setAttribute: () => undefined });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('messages', () => {
  it('answers only registered frames posting with the origin "null", in the frame\'s own name', async () => {
    const t = setUp();
    await t.load;
    const hostile = t.frame('other', 'panel');
    const stranger = { postMessage: vi.fn() };
    const call = (id: unknown, params: unknown = { key: 'k', pluginId: 'notes', id: 'notes' }) => ({
      quibos: 1,
      kind: 'call',
      id,
      method: 'storage.get',
      params,
    });
    t.send(stranger, call(1));
    t.send(hostile, call(2), 'quibos://localhost');
    t.send(hostile, call('3'));
    t.send(hostile, { ...call(4), quibos: true });
    t.send(hostile, [call(5)]);
    t.send(hostile, call(6));
    t.send(hostile, call(7, ['key']));
    await settle();
    expect(t.calls).toEqual([
      ['other', 'storage.get', { key: 'k', pluginId: 'notes', id: 'notes' }],
      ['other', 'storage.get', {}],
    ]);
    expect(t.replies(hostile).map((m) => m.id)).toEqual([6, 7]);
    expect(stranger.postMessage).not.toHaveBeenCalled();
  });

  it('answers ready with the theme, and a panel also with its launch context', async () => {
    const t = setUp();
    await t.load;
    const panel = t.frame('notes', 'panel');
    t.send(panel, { quibos: 1, kind: 'ready' });
    expect(panel.inbox.map((m) => m.kind)).toEqual(['theme', 'launch']);
    expect(panel.inbox[1]).toEqual({ quibos: 1, kind: 'launch', context: { panel: 'main' } });
    t.host.relaunch(panel.record, { panel: 'main' });
    expect(panel.inbox.at(-1)).toEqual({ quibos: 1, kind: 'launch', context: { panel: 'main' } });
  });

  it('passes refusals on, shows a notification at once and tells the other frames of the plugin about storage changes', async () => {
    const t = setUp();
    await t.load;
    const writer = t.frame('notes', 'panel');
    const sibling = t.frame('notes', 'panel');
    const background = t.frame('notes', 'background');
    const stranger = t.frame('other', 'panel');
    const notYetReady = t.frame('notes', 'panel');
    for (const f of [writer, sibling, background, stranger]) t.ready(f);
    t.answers.set('notify', { id: 7, title: 'Hi' });
    t.answers.set('system.info', new Error('permission not granted: Read system information (system).'));
    t.send(writer, { quibos: 1, kind: 'call', id: 1, method: 'storage.set', params: { key: 'k', value: 1 } });
    t.send(writer, { quibos: 1, kind: 'call', id: 2, method: 'notify', params: { title: 'Hi' } });
    t.send(writer, { quibos: 1, kind: 'call', id: 3, method: 'system.info', params: {} });
    t.send(writer, { quibos: 1, kind: 'call', id: 4, method: 'storage.delete', params: { key: 'k' } });
    await settle();
    expect(t.replies(writer)).toEqual([
      { quibos: 1, kind: 'reply', id: 1, ok: true, result: null, error: null },
      { quibos: 1, kind: 'reply', id: 2, ok: true, result: null, error: null },
      { quibos: 1, kind: 'reply', id: 3, ok: false, result: null, error: 'permission not granted: Read system information (system).' },
      { quibos: 1, kind: 'reply', id: 4, ok: true, result: null, error: null },
    ]);
    expect(t.notified).toEqual([{ id: 7, title: 'Hi' }]);
    const changes = [{ quibos: 1, kind: 'storageChanged', key: 'k' }, { quibos: 1, kind: 'storageChanged', key: 'k' }];
    expect(sibling.inbox).toEqual(changes);
    expect(background.inbox).toEqual(changes);
    expect(writer.inbox.filter((m) => m.kind === 'storageChanged')).toEqual([]);
    expect(stranger.inbox).toEqual([]);
    expect(notYetReady.inbox).toEqual([]);
  });
});

describe('window methods', () => {
  it('opens five panels within ten seconds, refuses the sixth and opens again ten seconds later', async () => {
    vi.useFakeTimers();
    const t = setUp();
    await t.load;
    const page = t.frame('notes', 'background');
    t.ready(page);
    const open = (id: number, params: Json) => t.send(page, { quibos: 1, kind: 'call', id, method: 'ui.openPanel', params });
    open(1, {});
    open(2, { panel: 'more', context: { a: 1 } });
    open(3, { panel: 'nothing' });
    open(4, { panel: '' });
    open(5, { context: 'x'.repeat(262_145) });
    open(6, {});
    vi.advanceTimersByTime(10_000);
    open(7, { panel: 'more' });
    await settle();
    expect(t.replies(page).map((m) => (m.ok ? 'ok' : m.error))).toEqual([
      'ok',
      'ok',
      hostTexts.noPanel('nothing'),
      'ok',
      'The context is too large (256 KB at most).',
      'Too many windows opened at once.',
      'ok',
    ]);
    const windows = t.windows.windows.peek();
    expect(windows.map((w) => w.key)).toEqual(['plugin.notes.main', 'plugin.notes.more']);
    expect(windows[1]!.props.context).toBeNull();
    expect(windows[0]!.props.launch).toBe(3);
  });

  it('sets a panel window title from the page, falling back to the plugin name', async () => {
    const t = setUp();
    await t.load;
    const winId = t.windows.openPlugin({ pluginId: 'notes', panelId: 'main', title: 'Main' });
    const panel = t.frame('notes', 'panel', winId);
    const cases: [unknown, string][] = [
      ['<img src=x id=pwn>', '<img src=x id=pwn>'],
      [' \u0001\t\n ', 'Notes'],
      ['a\u0000b', 'a b'],
      ['x'.repeat(81), 'x'.repeat(80)],
    ];
    for (const [title, shown] of cases) {
      t.send(panel, { quibos: 1, kind: 'call', id: 1, method: 'ui.setTitle', params: { title } });
      await settle();
      expect(t.windows.get(winId)!.title).toBe(shown);
    }
    t.send(panel, { quibos: 1, kind: 'call', id: 2, method: 'ui.close', params: {} });
    await settle();
    expect(t.windows.get(winId)).toBeUndefined();
    expect(t.calls).toEqual([]);
  });
});

describe('tools', () => {
  it('refuses tools of plugins that are not running or have no background page', async () => {
    const t = setUp([plugin('notes', { enabled: false }), plugin('quiet', { hasBackground: false, background: null })]);
    await t.load;
    expect(await t.host.runPluginTool('notes', 'add', {})).toEqual({ ok: false, error: 'That plugin is turned off.' });
    expect(await t.host.runPluginTool('gone', 'add', {})).toEqual({ ok: false, error: 'That plugin is turned off.' });
    expect(await t.host.runPluginTool('quiet', 'add', {})).toEqual({
      ok: false,
      error: 'That plugin has no background page to run tools in.',
    });
    expect(t.host.wanted.peek()).toEqual([]);
  });

  it('starts the background page on the first run and gives up after 15 seconds without it', async () => {
    vi.useFakeTimers();
    const t = setUp();
    await t.load;
    const run = t.host.runPluginTool('notes', 'add', { text: 'a' });
    expect(t.host.wanted.peek()).toEqual(['notes']);
    vi.advanceTimersByTime(14_999);
    const late = t.frame('notes', 'background');
    vi.advanceTimersByTime(1);
    expect(await run).toEqual({ ok: false, error: "Notes didn't start in time." });
    t.ready(late);
    expect(late.inbox).toEqual([]);
  });

  it('finishes a call with the answer of its own plugin\'s background page only', async () => {
    vi.useFakeTimers();
    const t = setUp();
    await t.load;
    const background = t.frame('notes', 'background');
    const panel = t.frame('notes', 'panel');
    const otherBackground = t.frame('other', 'background');
    for (const f of [background, panel, otherBackground]) t.ready(f);
    const cases: [unknown, unknown][] = [
      [{ ok: true }, { ok: true, result: null }],
      [{ ok: true, result: { n: 1 } }, { ok: true, result: { n: 1 } }],
      [{ ok: true, result: 'x'.repeat(1_000_001) }, { ok: false, error: "The plugin's answer was too large." }],
      [{ ok: 'true', result: 1 }, { ok: false, error: 'The plugin reported an error.' }],
      [{ ok: false, error: 'e'.repeat(2_001) }, { ok: false, error: 'e'.repeat(2_000) }],
    ];
    for (const [answer, expected] of cases) {
      const run = t.host.runPluginTool('notes', 'add', { text: 'a' });
      await settle();
      const posted = background.inbox.at(-1)!;
      expect(posted).toMatchObject({ quibos: 1, kind: 'tool', name: 'add', input: { text: 'a' } });
      const reply = { quibos: 1, kind: 'toolResult', callId: posted.callId, ...(answer as object) };
      t.send(panel, { ...reply, ok: true, result: 'from the panel' });
      t.send(otherBackground, { ...reply, ok: true, result: 'from another plugin' });
      t.send(background, reply);
      expect(await run).toEqual(expected);
    }
  });

  it('gives up after 55 seconds, and ends the calls of a background page that goes away', async () => {
    vi.useFakeTimers();
    const t = setUp();
    await t.load;
    const background = t.frame('notes', 'background');
    t.ready(background);
    const slow = t.host.runPluginTool('notes', 'add', {});
    await settle();
    const callId = background.inbox.at(-1)!.callId;
    vi.advanceTimersByTime(55_000);
    expect(await slow).toEqual({ ok: false, error: "Notes didn't answer within 55 seconds." });
    t.send(background, { quibos: 1, kind: 'toolResult', callId, ok: true, result: 1 });

    const stopped = t.host.runPluginTool('notes', 'add', {});
    await settle();
    t.host.unregister(background.record);
    expect(await stopped).toEqual({ ok: false, error: 'The plugin was turned off before it answered.' });
  });
});

describe('theme payload', () => {
  it('gives the frames ten properties of the applied theme', () => {
    const dark = pluginThemePayload(themeVariables(defaultTheme).applied);
    expect(dark).toEqual({
      mode: 'dark',
      name: 'Midnight',
      vars: {
        '--quib-bg': '#0b0a0e',
        '--quib-surface': 'rgba(255, 255, 255, 0.04)',
        '--quib-surface-strong': 'rgba(255, 255, 255, 0.08)',
        '--quib-border': 'rgba(255, 255, 255, 0.09)',
        '--quib-text': '#e4e2ee',
        '--quib-muted': '#8b8992',
        '--quib-accent': '#8b5cf6',
        '--quib-accent-soft': '#c5aefb',
        '--quib-on-accent': '#ffffff',
        '--quib-danger': '#f87171',
      },
    });
    const light = pluginThemePayload(
      themeVariables({ ...defaultTheme, name: 'Paper', mode: 'light', background: '#ffffff', text: '#000000' }).applied,
    );
    expect(light.mode).toBe('light');
    expect(light.vars).toMatchObject({
      '--quib-bg': '#f9f9f9',
      '--quib-surface': 'rgba(0, 0, 0, 0.035)',
      '--quib-surface-strong': 'rgba(0, 0, 0, 0.07)',
      '--quib-border': 'rgba(0, 0, 0, 0.12)',
      '--quib-text': '#000000',
      '--quib-danger': '#be123c',
    });
  });
});
