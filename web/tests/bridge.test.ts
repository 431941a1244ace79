// The bridge inside the program (over a stand-in of the web-view layer) and
// outside it (over the design preview's host).

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreviewHost } from '../preview';
import { PageHost } from '../preview/host';
import type { HostBridge } from '../src/lib/host';

type Api = typeof import('../src/api');
type Bridge = typeof import('../src/lib/bridge');

/** Loads the page modules as a page would, with `host` installed (or not) before they run. */
async function loadPage(host?: HostBridge): Promise<{ api: Api; bridge: Bridge }> {
  vi.resetModules();
  if (host) vi.stubGlobal('window', { __quibos: host });
  const bridge = await import('../src/lib/bridge');
  const api = await import('../src/api');
  return { api, bridge };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('errorText', () => {
  class OtherRealmError {
    message = 'from a frame';
    get [Symbol.toStringTag]() {
      return 'Error';
    }
  }
  it.each([
    ['a text', 'Command files_lis not found', 'Command files_lis not found'],
    ['an error', new Error('Command files_lis not found'), 'Command files_lis not found'],
    ['an error of another frame', new OtherRealmError(), 'from a frame'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['an object', { message: 'not an error' }, '[object Object]'],
    ['an object without a prototype', Object.create(null), '[object Object]'],
  ])('%s', async (_what, failure, text) => {
    const { bridge } = await loadPage();
    expect(bridge.errorText(failure)).toBe(text);
  });
});

describe('inside the program', () => {
  let host: PageHost;
  let page: { api: Api; bridge: Bridge };
  beforeEach(async () => {
    host = new PageHost({
      handlers: {
        settings_get_all: () => ({ 'clock.24h': false }),
        chat_send: () => ({ done: true }),
        backup_create: () => ({ name: 'b.zip' }),
        notifications_list: () => [],
        action_log: () => [],
        logs_tail: () => [],
        apps_list: () => [],
        notifications_mark_read: () => null,
        open_portable_folder: () => null,
        set_interface_scale: () => null,
        computer_decide: () => true,
      },
    });
    page = await loadPage(host);
  });

  it('knows it runs inside', () => {
    expect(page.bridge.insideProgram).toBe(true);
  });

  it('hands the name and arguments to the host and gives back the result or the error sentence', async () => {
    await expect(page.bridge.callCommand('settings_get_all')).resolves.toEqual({ 'clock.24h': false });
    expect(host.calls[0]).toEqual({ name: 'settings_get_all', args: {} });
    const failed = await page.bridge.callCommand('files_lis').catch((e: unknown) => page.bridge.errorText(e));
    expect(failed).toBe('Command files_lis not found');
  });

  it.each([
    ['notificationsList', [], 'notifications_list', { limit: 100 }],
    ['actionLog', [], 'action_log', { limit: 200 }],
    ['logsTail', [], 'logs_tail', { lines: 200 }],
    ['logsTail', [5], 'logs_tail', { lines: 5 }],
    ['appsList', [], 'apps_list', { refresh: false }],
    ['notificationsMarkRead', [null], 'notifications_mark_read', { id: null }],
    ['openPortableFolder', ['backups'], 'open_portable_folder', { sub: 'backups' }],
    ['setInterfaceScale', [1.25], 'set_interface_scale', { scale: 1.25 }],
  ] as const)('systemApi.%s(%j) sends %s %j', async (fn, args, name, json) => {
    await (page.api.systemApi[fn] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(host.calls).toEqual([{ name, args: json }]);
  });

  it('computerApi.decide sends a missing reason as null', async () => {
    await page.api.computerApi.decide('r1', 'allowTask');
    expect(host.calls).toEqual([{ name: 'computer_decide', args: { requestId: 'r1', decision: 'allowTask', reason: null } }]);
  });

  it('delivers channel messages in order under onEvent and onProgress', async () => {
    const events: unknown[] = [];
    const result = page.bridge.callWithEvents('chat_send', { conversationId: 'c1' }, (e) => events.push(e));
    const progress: unknown[] = [];
    const backup = page.bridge.callWithProgress('backup_create', { note: '' }, (p) => progress.push(p));
    await Promise.all([result, backup]);
    const [chat, create] = host.calls;
    expect(Object.keys(chat!.args)).toEqual(['conversationId', 'onEvent']);
    expect(Object.keys(create!.args)).toEqual(['note', 'onProgress']);
    host.send(chat!.args.onEvent, { kind: 'text', delta: 'Hel' });
    host.send(chat!.args.onEvent, { kind: 'text', delta: 'lo' });
    host.send(create!.args.onProgress, { percent: 50 });
    expect(events).toEqual([
      { kind: 'text', delta: 'Hel' },
      { kind: 'text', delta: 'lo' },
    ]);
    expect(progress).toEqual([{ percent: 50 }]);
    await expect(result).resolves.toEqual({ done: true });
  });

  it('subscribes to the drive event and removes the listener', async () => {
    const seen: unknown[] = [];
    const remove = await page.api.driveApi.subscribe((event) => seen.push(event.status.state));
    host.emit('drive', { status: { state: 'missing', since: 1, reason: 'The drive was unplugged.' }, integrity: null, error: null });
    remove();
    host.emit('drive', { status: { state: 'connected' }, integrity: 'ok', error: null });
    expect(seen).toEqual(['missing']);
  });

  it('tells the host when the page is ready', async () => {
    await page.bridge.pageReady();
    expect(host.readyCalls).toBe(1);
  });

  it('addresses plugin files on the program scheme, each segment encoded', () => {
    expect(page.api.pluginAssetUrl('my plugin', 'img/a b#.png')).toBe('quibos://localhost/plugin/my%20plugin/img/a%20b%23.png');
  });
});

describe('outside the program (design preview)', () => {
  let page: { api: Api; bridge: Bridge };
  beforeEach(async () => {
    // As the preview's install script does, before the pages load.
    page = await loadPage(createPreviewHost());
    vi.useFakeTimers();
  });

  async function settle<T>(promise: Promise<T>): Promise<T> {
    await vi.advanceTimersByTimeAsync(60);
    return promise;
  }

  it('answers from the mock after 60 ms', async () => {
    expect(page.bridge.insideProgram).toBe(false);
    let answered = false;
    const status = page.api.systemApi.bootStatus().finally(() => (answered = true));
    await vi.advanceTimersByTimeAsync(59);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(status).resolves.toMatchObject({ ok: true, error: null });
  });

  it.each([
    ['an unknown command', () => page.bridge.callCommand('files_lis'), 'Design preview: no handler for files_lis'],
    ['a name of an object member', () => page.bridge.callCommand('toString'), 'Design preview: no handler for toString'],
  ])('rejects %s', async (_what, call, text) => {
    const failure = call().catch((e: unknown) => page.bridge.errorText(e));
    await expect(settle(failure)).resolves.toBe(text);
  });

  it.each([
    ['appLaunch', () => page.api.systemApi.appLaunch('org.mozilla.firefox.desktop')],
    ['openPortableFolder', () => page.api.systemApi.openPortableFolder(null)],
    ['restartElsewhere', () => page.api.driveApi.restartElsewhere()],
  ])('refuses the host operation %s with a design-preview sentence', async (_what, call) => {
    const failure = call().catch((e: unknown) => page.bridge.errorText(e));
    await expect(settle(failure)).resolves.toMatch(/^Design preview: /);
  });

  it('addresses plugin files where the preview can serve them', () => {
    expect(page.api.pluginAssetUrl('notes', 'index.html')).toBe('preview-plugin/notes/index.html');
  });
});
