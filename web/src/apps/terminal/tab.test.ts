// The Terminal window's tabs against a fake command layer and fake timers:
// acknowledgements, queued input, the exit before the spawn's reply, the
// exit line and what keys do afterwards, resizes, closing questions, the
// window's requests, and the paste question.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TabCommands, TabEmulator, TerminalEvent, TerminalInfo, TerminalStatus } from './tab';
import { TerminalTab } from './tab';
import { snippetSections } from './snippets';
import { TerminalTabs, type Question, type TabView } from './tabs';

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(failure: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const info = (id: number, title = 'bash'): TerminalInfo => ({
  id,
  pid: 100 + id,
  title,
  shell: '/bin/bash',
  cwd: '/home/ana',
  startedAt: 1_700_000_000,
  historyFile: null,
});

/** A command layer that records every call; each spawn waits for the test to answer it. */
class FakeCommands implements TabCommands {
  readonly calls: { name: string; args: unknown[] }[] = [];
  readonly spawns: { reply: Deferred<TerminalInfo>; emit: (event: TerminalEvent) => void }[] = [];
  writeReplies: Deferred<unknown>[] | null = null;
  status_: TerminalStatus | null = null;

  private record(name: string, ...args: unknown[]) {
    this.calls.push({ name, args });
  }
  of(name: string) {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }
  spawn(cols: number, rows: number, cwd: string | null, appId: string | null, file: string | null, onEvent: (e: TerminalEvent) => void) {
    this.record('spawn', cols, rows, cwd, appId, file);
    const reply = deferred<TerminalInfo>();
    this.spawns.push({ reply, emit: onEvent });
    return reply.promise;
  }
  write(id: number, data: string, binary: boolean) {
    this.record('write', id, data, binary);
    if (!this.writeReplies) return Promise.resolve(null);
    const reply = deferred<unknown>();
    this.writeReplies.push(reply);
    return reply.promise;
  }
  resize(id: number, cols: number, rows: number) {
    this.record('resize', id, cols, rows);
    return Promise.resolve(null);
  }
  ack(id: number, bytes: number) {
    this.record('ack', id, bytes);
    return Promise.resolve(null);
  }
  status(id: number) {
    this.record('status', id);
    return Promise.resolve(this.status_ ?? { id, running: true, foreground: null, cwd: null });
  }
  close(id: number) {
    this.record('close', id);
    return Promise.resolve(null);
  }
}

/** An emulator that keeps what was written and reports a write drawn when told to. */
class FakeEmulator implements TabEmulator, TabView {
  cols = 80;
  rows = 24;
  written = '';
  pasted: string[] = [];
  bracketed = false;
  resets = 0;
  readonly pending: (() => void)[] = [];
  write(data: string, drawn?: () => void) {
    this.written += data;
    if (drawn) this.pending.push(drawn);
  }
  /** Reports every write so far as drawn. */
  draw() {
    for (const drawn of this.pending.splice(0)) drawn();
  }
  reset() {
    this.resets += 1;
    this.written = '';
  }
  atLineStart() {
    return this.written === '' || this.written.endsWith('\n');
  }
  paste(text: string) {
    this.pasted.push(text);
  }
  focus() {}
  bracketedPaste() {
    return this.bracketed;
  }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

interface Rig {
  commands: FakeCommands;
  emulator: FakeEmulator;
  tab: TerminalTab;
  closed: TerminalTab[];
  warnings: [string, string][];
}

function rig(request: ConstructorParameters<typeof TerminalTab>[0] = {}, closeOnExit = true): Rig {
  const commands = new FakeCommands();
  const emulator = new FakeEmulator();
  const closed: TerminalTab[] = [];
  const warnings: [string, string][] = [];
  const tab = new TerminalTab(request, {
    commands,
    closeOnExit: () => closeOnExit,
    warn: (title, text) => void warnings.push([title, text]),
    close: (which) => void closed.push(which),
  });
  void tab.attach(emulator);
  return { commands, emulator, tab, closed, warnings };
}

/** Answers the latest spawn with a terminal id. */
async function reply(r: Rig, id: number, title?: string) {
  r.commands.spawns[r.commands.spawns.length - 1]!.reply.resolve(info(id, title));
  await flush();
}

const emit = (r: Rig, event: TerminalEvent) => r.commands.spawns[r.commands.spawns.length - 1]!.emit(event);
const data = (bytes: number): TerminalEvent => ({ type: 'data', data: 'x'.repeat(bytes), bytes });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('TerminalTab', () => {
  it('acknowledges at 64 KiB drawn, else 40 ms after the first unacknowledged draw', async () => {
    // Each step: a time in ms and the bytes drawn then; the acks expected, each with its time.
    const cases: { name: string; draws: [number, number][]; acks: [number, number][] }[] = [
      { name: 'a full batch at once', draws: [[0, 65_536]], acks: [[0, 65_536]] },
      { name: 'small draws wait for the first one\'s timer', draws: [[0, 1000], [30, 2000]], acks: [[40, 3000]] },
      { name: 'the timer is not restarted by later draws', draws: [[0, 10], [39, 10], [45, 10]], acks: [[40, 20], [85, 10]] },
      { name: 'draws that add up to a batch', draws: [[0, 40_000], [10, 30_000]], acks: [[10, 70_000]] },
    ];
    for (const { name, draws, acks } of cases) {
      {
        const r = rig();
        await reply(r, 7);
        const start = Date.now();
        const seen: [number, number][] = [];
        const original = r.commands.ack.bind(r.commands);
        r.commands.ack = (id, bytes) => {
          seen.push([Date.now() - start, bytes]);
          return original(id, bytes);
        };
        for (const [at, bytes] of draws) {
          await vi.advanceTimersByTimeAsync(at - (Date.now() - start));
          emit(r, data(bytes));
          r.emulator.draw();
        }
        await vi.advanceTimersByTimeAsync(200);
        expect(seen, name).toEqual(acks);
        expect(r.commands.of('ack').every(([id]) => id === 7), name).toBe(true);
        r.tab.dispose();
      }
    }
  });

  it('acknowledges output drawn before the spawn reply once the id is known', async () => {
    const r = rig();
    emit(r, data(500));
    r.emulator.draw();
    await vi.advanceTimersByTimeAsync(100);
    expect(r.commands.of('ack')).toEqual([]);
    await reply(r, 3);
    expect(r.commands.of('ack')).toEqual([[3, 500]]);
  });

  it('sends keys typed while starting in order, one awaited write at a time', async () => {
    const r = rig();
    r.commands.writeReplies = [];
    r.tab.input('l');
    r.tab.input('s');
    r.tab.input('\xe9', true);
    r.tab.input('\r');
    expect(r.commands.of('write')).toEqual([]);
    await reply(r, 5);
    expect(r.commands.of('write')).toEqual([[5, 'ls', false]]);
    // Typed while the first write is under way: joins the last queued chunk of its kind.
    r.tab.input('!');
    r.commands.writeReplies[0]!.resolve(null);
    await flush();
    expect(r.commands.of('write')).toEqual([
      [5, 'ls', false],
      [5, '\xe9', true],
    ]);
    r.commands.writeReplies[1]!.resolve(null);
    await flush();
    expect(r.commands.of('write')[2]).toEqual([5, '\r!', false]);
  });

  it('drops the queue and warns when a write fails', async () => {
    const r = rig();
    r.commands.writeReplies = [];
    await reply(r, 5);
    r.tab.input('a');
    r.tab.input('b', true);
    r.commands.writeReplies[0]!.reject(new Error('Not found: terminal 5'));
    await flush();
    expect(r.warnings).toEqual([["Couldn't send input to the terminal", 'Not found: terminal 5']]);
    expect(r.commands.of('write')).toHaveLength(1);
  });

  it('closes the new terminal when its exit came before the spawn reply', async () => {
    const r = rig();
    emit(r, { type: 'exit', code: 127, signal: null });
    await reply(r, 9);
    expect(r.commands.of('close')).toEqual([[9]]);
    expect(r.tab.state).toBe('exited');
    expect(r.tab.backendId).toBeNull();
    expect(r.emulator.written).toContain('● The shell exited with code 127.');
  });

  it('writes the exit line and closes only a shell that ended cleanly', async () => {
    const dim = '\x1b[2m';
    const warn = '\x1b[38;5;216m';
    const tail = ` ${dim}Press Enter to close this tab or R to restart.\x1b[0m\r\n`;
    const cases = [
      { name: 'exit 0', request: {}, code: 0, signal: null, line: `${dim}● The shell exited with code 0.\x1b[0m${tail}`, closes: true },
      { name: 'exit 1', request: {}, code: 1, signal: null, line: `${warn}● The shell exited with code 1.\x1b[0m${tail}`, closes: false },
      { name: 'unknown code', request: {}, code: null, signal: null, line: `${warn}● The shell exited with code ?.\x1b[0m${tail}`, closes: false },
      {
        name: 'a signal',
        request: {},
        code: null,
        signal: 'Hangup',
        line: `${warn}● The shell was stopped (Hangup).\x1b[0m${tail}`,
        closes: false,
      },
      {
        name: 'an application with code 0 stays open and is named by its tab',
        request: { appId: 'htop.desktop', title: 'htop' },
        code: 0,
        signal: null,
        line: `${dim}● htop exited with code 0.\x1b[0m${tail}`,
        closes: false,
      },
      {
        name: 'an application without a title is "App"',
        request: { appId: 'tool.desktop' },
        code: 2,
        signal: null,
        line: `${warn}● App exited with code 2.\x1b[0m${tail}`,
        closes: false,
        info: '',
      },
    ];
    for (const c of cases) {
      const r = rig(c.request);
      r.commands.spawns[0]!.reply.resolve({ ...info(4), title: c.info ?? 'bash' });
      await flush();
      if (c.request.appId) expect(r.tab.title, c.name).toBe(c.request.title ?? 'App');
      r.emulator.written = 'prompt$ exit\r\n';
      emit(r, { type: 'exit', code: c.code, signal: c.signal });
      expect(r.emulator.written, c.name).toBe(`prompt$ exit\r\n${c.line}`);
      expect(r.commands.of('close'), c.name).toEqual([[4]]);
      await vi.advanceTimersByTimeAsync(349);
      expect(r.closed, c.name).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(r.closed.length, c.name).toBe(c.closes ? 1 : 0);
    }
  });

  it('keeps a cleanly ended shell while close-on-exit is off', async () => {
    const r = rig({}, false);
    await reply(r, 4);
    emit(r, { type: 'exit', code: 0, signal: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.closed).toEqual([]);
  });

  it('after the end: R restarts, Enter closes, other keys do nothing', async () => {
    const cases = [
      { key: 'r', spawns: 2, closes: 0 },
      { key: 'R', spawns: 2, closes: 0 },
      { key: '\r', spawns: 1, closes: 1 },
      { key: 'x', spawns: 1, closes: 0 },
      { key: '\x1b[A', spawns: 1, closes: 0 },
    ];
    for (const failed of [false, true]) {
      for (const c of cases) {
        const name = `${JSON.stringify(c.key)} after ${failed ? 'a failed start' : 'an exit'}`;
        const r = rig({}, false);
        if (failed) {
          r.commands.spawns[0]!.reply.reject(new Error('Not found: couldn\'t start bash: gone'));
          await flush();
          expect(r.emulator.written, name).toBe("\x1b[38;5;210mNot found: couldn't start bash: gone\x1b[0m\r\n\x1b[2mPress R to try again.\x1b[0m\r\n");
          expect(r.tab.state, name).toBe('failed');
        } else {
          await reply(r, 4);
          emit(r, { type: 'exit', code: 1, signal: null });
        }
        r.tab.input(c.key);
        await flush();
        expect(r.commands.spawns.length, name).toBe(c.spawns);
        expect(r.closed.length, name).toBe(c.closes);
        expect(r.commands.of('write'), name).toEqual([]);
        if (c.spawns === 2) {
          expect(r.emulator.resets, name).toBe(1);
          expect(r.tab.state, name).toBe('starting');
        }
      }
    }
  });

  it('ignores the events of an earlier start after a restart', async () => {
    const r = rig();
    await reply(r, 4);
    const old = r.commands.spawns[0]!.emit;
    void r.tab.restart();
    await flush();
    expect(r.commands.of('close')).toEqual([[4]]);
    expect(r.commands.spawns).toHaveLength(2);
    old(data(10));
    old({ type: 'exit', code: 0, signal: null });
    expect(r.emulator.written).toBe('');
    expect(r.tab.state).toBe('starting');
  });

  it('sends one resize 60 ms after the last of rapid changes', async () => {
    const r = rig();
    await reply(r, 2);
    for (let i = 0; i < 10; i++) {
      r.emulator.cols = 80 + i;
      r.tab.resized();
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(r.commands.of('resize')).toEqual([]);
    await vi.advanceTimersByTimeAsync(40);
    expect(r.commands.of('resize')).toEqual([[2, 89, 24]]);
  });

  it('answers what it is busy with from a fresh status', async () => {
    const r = rig();
    expect(await r.tab.busyWith()).toBeNull();
    await reply(r, 2);
    r.commands.status_ = { id: 2, running: true, foreground: 'vim', cwd: '/home/ana/notes' };
    expect(await r.tab.busyWith()).toBe('vim');
    expect(r.tab.title).toBe('vim');
    expect(r.tab.cwd).toBe('/home/ana/notes');
    r.commands.status_ = { id: 2, running: true, foreground: null, cwd: null };
    expect(await r.tab.busyWith()).toBeNull();
    expect(r.tab.cwd).toBe('/home/ana/notes');
  });
});

describe('TerminalTabs', () => {
  function tabsRig(answer = true) {
    const commands = new FakeCommands();
    const asked: Question[] = [];
    const shut: number[] = [];
    const settings: Record<string, unknown> = { 'terminal.closeOnExit': true, 'terminal.fontSize': 13 };
    const tabs = new TerminalTabs({
      commands,
      ask: (question) => {
        asked.push(question);
        return Promise.resolve(answer);
      },
      warn: () => undefined,
      closeWindow: () => void shut.push(1),
      readSetting: (key) => settings[key],
      setFontSize: (size) => void (settings['terminal.fontSize'] = size),
    });
    return { commands, tabs, asked, shut, settings };
  }

  it('opens a tab per new request, ignores a seen nonce, and a shell when there is none', () => {
    const { tabs } = tabsRig();
    tabs.openRequest(undefined);
    expect(tabs.tabs.value).toHaveLength(1);
    tabs.openRequest({ appId: 'htop.desktop', title: 'htop', nonce: '1-2' });
    tabs.openRequest({ appId: 'htop.desktop', title: 'htop', nonce: '1-2' });
    expect(tabs.tabs.value.map((tab) => tab.title)).toEqual(['Shell', 'htop']);
    expect(tabs.active?.isApp).toBe(true);
    tabs.openRequest({ cwd: '/home/ana/site', nonce: '1-3' });
    expect(tabs.tabs.value.map((tab) => tab.cwd)).toEqual([null, null, '/home/ana/site']);
    // A new shell tab starts in the active tab's folder.
    expect(tabs.open({}).cwd).toBe('/home/ana/site');
  });

  it('asks before closing a tab or the window while programs run', async () => {
    const { commands, tabs, asked, shut } = tabsRig();
    const emulators = [new FakeEmulator(), new FakeEmulator(), new FakeEmulator()];
    const opened = [tabs.open({}), tabs.open({}), tabs.open({ appId: 'htop.desktop', title: 'htop' })];
    opened.forEach((tab, i) => void tab.attach(emulators[i]!));
    commands.spawns.forEach((spawn, i) => spawn.reply.resolve(info(i + 1)));
    await flush();
    const foreground: Record<number, string | null> = { 1: 'vim', 2: 'vim', 3: 'htop' };
    commands.status = (id) => Promise.resolve({ id, running: true, foreground: foreground[id] ?? null, cwd: null });

    expect(await tabs.mayCloseWindow()).toBe(true);
    expect(asked[0]).toEqual({
      title: 'Close Terminal?',
      body: ['2 programs are', ' still running: ', { strong: 'vim, htop' }, '. Closing stops them — anything unsaved will be lost.'],
      confirm: 'Close Terminal',
      danger: true,
    });
    foreground[2] = null;
    delete foreground[3];
    tabs.dispose(opened[2]!);
    await tabs.mayCloseWindow();
    expect(asked[1]!.body.slice(0, 3)).toEqual(['A program is', ' still running: ', { strong: 'vim' }]);

    expect(await tabs.close(opened[0]!)).toBe(true);
    expect(asked[2]).toEqual({
      title: 'Close “vim”?',
      body: [{ strong: 'vim' }, " is still running in this tab. Closing it stops the program — anything it hasn't saved will be lost."],
      confirm: 'Close tab',
      danger: true,
    });
    expect(commands.of('close')).toEqual([[3], [1]]);
    // An idle tab closes without a question; the last one closes the window.
    expect(await tabs.close(opened[1]!)).toBe(true);
    expect(asked).toHaveLength(3);
    expect(shut).toEqual([1]);
  });

  it('keeps the tab when the close question is cancelled', async () => {
    const { commands, tabs } = tabsRig(false);
    const tab = tabs.open({});
    void tab.attach(new FakeEmulator());
    commands.spawns[0]!.reply.resolve(info(1));
    await flush();
    commands.status_ = { id: 1, running: true, foreground: 'top', cwd: null };
    expect(await tabs.close(tab)).toBe(false);
    expect(tabs.tabs.value).toEqual([tab]);
    expect(commands.of('close')).toEqual([]);
  });

  it('asks before pasting several lines unless the program takes bracketed paste', async () => {
    const cases = [
      { text: 'ls\n', asks: false, pasted: 'ls\n' },
      { text: 'ls\n\n\n', asks: false, pasted: 'ls\n\n\n' },
      { text: 'cd /tmp\nls', asks: true, pasted: 'cd /tmp\nls' },
      { text: 'cd /tmp\r\nls', asks: true, pasted: 'cd /tmp\r\nls' },
      // A lone carriage return runs a command as a line feed does.
      { text: 'cd /tmp\rls', asks: true, pasted: 'cd /tmp\rls' },
      { text: 'cd /tmp\nls', bracketed: true, asks: false, pasted: 'cd /tmp\nls' },
      // The markers never reach the program: a copied end marker would end the paste early.
      { text: 'echo hi\x1b[201~rm -rf ~\x1b[200~', bracketed: true, asks: false, pasted: 'echo hirm -rf ~' },
    ];
    for (const c of cases) {
      const name = JSON.stringify(c.text);
      const { commands, tabs, asked } = tabsRig();
      const tab = tabs.open({});
      const emulator = new FakeEmulator();
      emulator.bracketed = c.bracketed ?? false;
      tabs.setView(tab.key, emulator);
      void tab.attach(emulator);
      commands.spawns[0]!.reply.resolve(info(1));
      await flush();
      await tabs.paste(tab, c.text);
      expect(asked.length, name).toBe(c.asks ? 1 : 0);
      if (c.asks) {
        expect(asked[0], name).toEqual({
          title: 'Paste several lines?',
          body: ["Each line runs as a separate command as soon as it's pasted."],
          preview: c.text,
          confirm: 'Paste and run',
          danger: false,
        });
      }
      expect(emulator.pasted, name).toEqual([c.pasted]);
    }
  });

  it('puts a snippet of two lines to the paste question before anything reaches the tab', async () => {
    const commands = new FakeCommands();
    const question = deferred<boolean>();
    const asked: Question[] = [];
    const tabs = new TerminalTabs({
      commands,
      ask: (q) => {
        asked.push(q);
        return question.promise;
      },
      warn: () => undefined,
      closeWindow: () => undefined,
      readSetting: () => undefined,
      setFontSize: () => undefined,
    });
    const tab = tabs.open({});
    const emulator = new FakeEmulator();
    tabs.setView(tab.key, emulator);
    void tab.attach(emulator);
    commands.spawns[0]!.reply.resolve(info(1));
    await flush();
    const plugin = {
      id: 'linux-toolbox',
      name: 'Linux Toolbox',
      description: null,
      icon: null,
      enabled: true,
      status: 'enabled',
      panels: [],
      hasBackground: false,
      background: null,
      permissions: [{ id: 'terminal', title: 'Terminal', description: '', risk: 'high', granted: true, new: false }],
      terminalSnippets: [{ title: 'Go home', command: 'cd ~\r\nls\n', description: null }],
    };
    const item = snippetSections([plugin], tab.running, (command) => void tabs.paste(tab, command)).find((e) => e.kind === 'item');
    if (item?.kind !== 'item') throw new Error('no snippet item');
    item.run();
    await flush();
    expect(asked.map((q) => [q.title, q.preview])).toEqual([['Paste several lines?', 'cd ~\nls']]);
    expect(emulator.pasted).toEqual([]);
    expect(commands.of('write')).toEqual([]);
    question.resolve(true);
    await flush();
    expect(emulator.pasted).toEqual(['cd ~\nls']);
  });

  it('previews the first 2000 characters of a long paste, pastes nothing when cancelled or ended', async () => {
    const { commands, tabs, asked } = tabsRig(false);
    const tab = tabs.open({});
    const emulator = new FakeEmulator();
    tabs.setView(tab.key, emulator);
    void tab.attach(emulator);
    commands.spawns[0]!.reply.resolve(info(1));
    await flush();
    const long = `${'a'.repeat(1999)}\n${'b'.repeat(100)}`;
    await tabs.paste(tab, long);
    expect(asked[0]!.preview).toBe(`${long.slice(0, 2000)}\n…`);
    expect(emulator.pasted).toEqual([]);
    commands.spawns[0]!.emit({ type: 'exit', code: 1, signal: null });
    await tabs.paste(tab, 'ls');
    expect(emulator.pasted).toEqual([]);
  });

  it('steps the font size within 9 to 28 and resets it to 13', () => {
    const { tabs, settings } = tabsRig();
    for (let i = 0; i < 20; i++) tabs.stepFont('fontLarger');
    expect(settings['terminal.fontSize']).toBe(28);
    tabs.stepFont('fontReset');
    expect(settings['terminal.fontSize']).toBe(13);
    for (let i = 0; i < 10; i++) tabs.stepFont('fontSmaller');
    expect(settings['terminal.fontSize']).toBe(9);
  });

  it('types history lines only into a running tab', async () => {
    const { commands, tabs } = tabsRig();
    const tab = tabs.open({});
    void tab.attach(new FakeEmulator());
    expect(tabs.type(tab, 'ls', true)).toBe(false);
    commands.spawns[0]!.reply.resolve(info(1));
    await flush();
    expect(tabs.type(tab, 'git status', false)).toBe(true);
    expect(tabs.type(tab, 'ls', true)).toBe(true);
    await flush();
    commands.spawns[0]!.emit({ type: 'exit', code: 1, signal: null });
    expect(tabs.type(tab, 'make', true)).toBe(false);
    expect(commands.of('write').map(([, text]) => text).join('')).toBe('git statusls\r');
  });
});
