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

/** A promise settled from outside, as a reply that arrives when a test says so. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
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

  it('callCommandNow hands the call over before it returns, within the running task', async () => {
    const reply = page.bridge.callCommandNow('action_log', { limit: 1 });
    expect(host.calls).toEqual([{ name: 'action_log', args: { limit: 1 } }]);
    await expect(reply).resolves.toEqual([]);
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
    const chatReply = deferred<unknown>();
    const backupReply = deferred<unknown>();
    const streaming = new PageHost({ handlers: { chat_send: () => chatReply.promise, backup_create: () => backupReply.promise } });
    const { bridge } = await loadPage(streaming);
    const events: unknown[] = [];
    const result = bridge.callWithEvents('chat_send', { conversationId: 'c1' }, (e) => events.push(e));
    const progress: unknown[] = [];
    const backup = bridge.callWithProgress('backup_create', { note: '' }, (p) => progress.push(p));
    await vi.waitFor(() => expect(streaming.calls).toHaveLength(2));
    const [chat, create] = streaming.calls;
    expect(Object.keys(chat!.args)).toEqual(['conversationId', 'onEvent']);
    expect(Object.keys(create!.args)).toEqual(['note', 'onProgress']);
    streaming.send(chat!.args.onEvent, { kind: 'text', delta: 'Hel' });
    streaming.send(chat!.args.onEvent, { kind: 'text', delta: 'lo' });
    streaming.send(create!.args.onProgress, { percent: 50 });
    chatReply.resolve({ done: true });
    backupReply.resolve({ name: 'b.zip' });
    await Promise.all([result, backup]);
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

describe("a call's channel", () => {
  // The program's bridge closes channels; the design preview's mock cannot, so
  // there the page itself drops what comes late.
  describe.each([
    ['a host that closes channels', true],
    ['a host that cannot', false],
  ])('over %s', (_host, closes) => {
    let host: PageHost;
    let bridge: Bridge;
    let reply: ReturnType<typeof deferred<unknown>>;
    beforeEach(async () => {
      reply = deferred<unknown>();
      host = new PageHost({ handlers: { stream: () => reply.promise }, closesChannels: closes });
      ({ bridge } = await loadPage(host));
    });

    /** Starts a call of `stream`; resolves once the host has it. */
    async function start(until?: (event: unknown) => boolean) {
      const events: unknown[] = [];
      const settled = bridge.callWithEvents('stream', {}, (e) => events.push(e), until).then(
        (value) => ({ value }),
        (e: unknown) => ({ error: bridge.errorText(e) }),
      );
      await vi.waitFor(() => expect(host.calls).toHaveLength(1));
      const send = (event: unknown) => host.send(host.calls[0]!.args.onEvent, event);
      return { events, settled, send };
    }

    it.each([
      ['success', () => reply.resolve('done'), { value: 'done' }],
      ['failure', () => reply.reject(new Error('The drive is gone.')), { error: 'The drive is gone.' }],
    ])('is closed when the reply arrives, on %s: later events are dropped', async (_outcome, answer, outcome) => {
      const call = await start();
      call.send('before');
      answer();
      expect(await call.settled).toEqual(outcome);
      call.send('after');
      expect(call.events).toEqual(['before']);
      expect(host.openChannels).toBe(closes ? 0 : 1);
    });

    it('lasts past a successful reply until the event `until` picks, for work that goes on sending', async () => {
      const call = await start((event) => event === 'exit');
      call.send('output 1');
      reply.resolve({ id: 1 });
      expect(await call.settled).toEqual({ value: { id: 1 } });
      call.send('output 2');
      call.send('exit');
      call.send('after the end');
      expect(call.events).toEqual(['output 1', 'output 2', 'exit']);
      expect(host.openChannels).toBe(closes ? 0 : 1);
    });

    it.each([
      ['fails', () => reply.reject(new Error('Not found: program “vim” is not installed')), []],
      ['ends before its reply', () => reply.resolve({ id: 1 }), ['exit']],
    ])('with `until`, is closed at the reply when the call %s', async (_what, answer, before) => {
      const call = await start((event) => event === 'exit');
      for (const event of before) call.send(event);
      answer();
      await call.settled;
      call.send('after the reply');
      expect(call.events).toEqual(before);
      expect(host.openChannels).toBe(closes ? 0 : 1);
    });
  });

  it('leaves no channel behind in the program, call after call', async () => {
    const host = new PageHost({
      handlers: {
        chat_send: () => ({ done: true }),
        backup_restore: () => {
          throw new Error('No backup.');
        },
      },
    });
    const { bridge } = await loadPage(host);
    for (let i = 0; i < 5; i += 1) {
      await bridge.callWithEvents('chat_send', { conversationId: `c${i}` }, () => {});
      await bridge.callWithProgress('backup_restore', { path: 'b.zip' }, () => {}).catch(() => {});
    }
    expect(host.calls).toHaveLength(10);
    expect(host.openChannels).toBe(0);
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
