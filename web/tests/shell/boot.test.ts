// The boot sequence over the design preview's answers: its steps and their
// minimum time, the failure screen's text, the notices after the start and
// the automatic backup.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreviewHost, type PreviewStorage } from '../../preview';
import type { Args } from '../../preview/host';
import { parsePreviewParams } from '../../preview/params';
import { sampleBoot } from '../../preview/sample';
import type { BootInfo } from '../../src/api/session';
import type { PluginInfo } from '../../src/api/plugins';
import type { SystemInfo } from '../../src/api/system';
import { AUTO_BACKUP_DELAY_MS, BootSequence, type BootPhase } from '../../src/shell/boot/sequence';
import { NotificationStore } from '../../src/shell/notifications';
import { PluginStore } from '../../src/shell/plugins';
import { SettingsStore } from '../../src/shell/settings';
import { themeVariables, type Theme } from '../../src/shell/theme/engine';
import { ThemeStore } from '../../src/shell/theme/store';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_750_000_000_000);
});
afterEach(() => vi.useRealTimers());

function memory(): PreviewStorage {
  const items = new Map<string, string>();
  return { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value) };
}

type Override = (args: Args) => unknown;

/** A boot sequence whose stores and commands go to the preview's host; `answers` replace some of its answers. */
function bootOver(search = '', answers: Record<string, Override> = {}) {
  const host = createPreviewHost({ params: parsePreviewParams(search), storage: memory() });
  const call = <T,>(name: string, args: Args = {}): Promise<T> =>
    Object.prototype.hasOwnProperty.call(answers, name)
      ? Promise.resolve().then(() => answers[name]!(args) as T)
      : (host.invoke(name, args) as Promise<T>);
  const settings = new SettingsStore(
    () => call('settings_get_all'),
    (key, value) => call('settings_set', { key, value }),
  );
  const notifications = new NotificationStore({
    settings,
    add: (title, body, level, source) => call('notification_add', { title, body, level, source }),
    list: (limit) => call('notifications_list', { limit }),
  });
  const themes = new ThemeStore({ list: () => call<Theme[]>('themes_list'), settings, apply: (t, a) => themeVariables(t, a).applied });
  const plugins = new PluginStore(() => call<PluginInfo[]>('plugins_list'));
  const log = vi.fn();
  const opened: string[] = [];
  let report: BootInfo | null = null;
  let info: SystemInfo | null = null;
  let setUp = 0;
  const boot = new BootSequence({
    bootStatus: () => call('boot_status'),
    closeTerminals: () => call('terminal_close_all'),
    keepReport: (r) => (report = r),
    loadSettings: () => settings.load(),
    loadThemes: async () => {
      await themes.load();
      return themes.active.peek()?.name ?? '';
    },
    bootSequenceOn: () => settings.read('appearance.bootSequence') !== false,
    systemInfo: () => call('system_info'),
    keepSystemInfo: (i) => (info = i),
    loadNotifications: () => notifications.load(),
    loadPlugins: () => plugins.load(),
    notify: (title, body, level) => notifications.push(title, body, level),
    autoBackup: () => call('backup_auto_check'),
    welcomeSeen: () => settings.read('welcome.seen') === true,
    openWelcome: () => void opened.push('welcome'),
    setUpDesktop: () => void (setUp += 1),
    log,
  });
  // When each step was done and each phase began, in ms after the start.
  const start = Date.now();
  const done: number[] = [];
  const phases: [BootPhase, number][] = [];
  boot.steps.subscribe((steps) => {
    steps.forEach((step, i) => {
      if (step.state === 'done' && done[i] === undefined) done[i] = Date.now() - start;
    });
  });
  boot.phase.subscribe((phase) => phases.push([phase, Date.now() - start]));
  return {
    boot,
    host,
    notifications,
    log,
    opened,
    done,
    phases,
    report: () => report,
    info: () => info,
    setUps: () => setUp,
    titles: () => notifications.items.value.map((n) => n.title).reverse(),
  };
}

describe('boot sequence', () => {
  it('walks the five steps with their details, then leaves after 650 ms', async () => {
    const run = bootOver('?set.welcome.seen=true');
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(5 * 170);
    expect(run.boot.steps.value.map((s) => [s.state, s.detail])).toEqual([
      ['done', sampleBoot.root],
      ['done', 'exfat · /dev/sdb1 · 37.4 GB free'],
      ['done', 'Midnight'],
      ['done', 'Debian GNU/Linux 12 (bookworm) · GNOME · wayland'],
      ['done', null],
    ]);
    expect(run.done).toEqual([170, 340, 510, 680, 850]);
    await vi.advanceTimersByTimeAsync(650);
    expect(run.phases).toEqual([['boot', 0], ['leaving', 850], ['ready', 1500]]);
    expect(run.report()).toEqual(sampleBoot);
    expect(run.info()?.osName).toBe('Debian GNU/Linux 12 (bookworm)');
    expect(run.notifications.items.value.length).toBeGreaterThan(0);
    expect(run.host.calls.map((c) => c.name).slice(0, 3)).toEqual(['boot_status', 'terminal_close_all', 'settings_get_all']);
    expect(run.opened).toEqual([]);
    expect(run.setUps()).toBe(1);
  });

  it('keeps the minimum for steps 1 to 3 only with the boot sequence off, and no pause', async () => {
    const run = bootOver('?set.appearance.bootSequence=false&set.welcome.seen=true');
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.done.slice(0, 3)).toEqual([170, 340, 510]);
    // Steps 4 and 5 take only their work: one preview answer each, and two for step 5.
    expect(run.done[3]! - run.done[2]!).toBeLessThan(170);
    const leaving = run.phases.find(([p]) => p === 'leaving')![1];
    expect(run.phases.find(([p]) => p === 'ready')![1]).toBe(leaving);
  });

  it.each<[string, Record<string, Override>, string, number]>([
    ['ok false without an error', { boot_status: () => ({ ok: false, error: null, report: null }) }, 'Unknown startup error.', 0],
    [
      'the core’s sentence',
      { boot_status: () => ({ ok: false, error: 'QuibOS is already running from /media/x/QuibOS. Close the other window first.', report: null }) },
      'QuibOS is already running from /media/x/QuibOS. Close the other window first.',
      0,
    ],
    ['a failed settings load', { settings_get_all: () => { throw new Error('the database is closed for shutdown'); } }, 'the database is closed for shutdown', 2],
    ['a failed system profile', { system_info: () => { throw new Error('Command system_info not found'); } }, 'Command system_info not found', 3],
  ])('ends on the failure screen after %s', async (_name, answers, text, failedStep) => {
    const run = bootOver('', answers);
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(1000);
    expect(run.boot.phase.value).toBe('error');
    expect(run.boot.errorText.value).toBe(text);
    expect(run.boot.steps.value[failedStep]).toMatchObject({ state: 'error', detail: 'failed' });
    expect(run.boot.steps.value.slice(failedStep + 1).every((s) => s.state === 'pending')).toBe(true);
    // "Try again" runs from the first step and meets the same answer.
    void run.boot.run();
    expect(run.boot.phase.value).toBe('boot');
    expect(run.boot.errorText.value).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(run.boot.errorText.value).toBe(text);
  });

  it('starts without the notifications, the themes and the neighbours’ own commands', async () => {
    const missing = (name: string) => () => {
      throw new Error(`Command ${name} not found`);
    };
    const run = bootOver('', {
      notifications_list: missing('notifications_list'),
      themes_list: missing('themes_list'),
      plugins_list: missing('plugins_list'),
      terminal_close_all: missing('terminal_close_all'),
    });
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.boot.phase.value).toBe('ready');
    expect(run.boot.steps.value[2]!.detail).toBe('Midnight');
  });

  it('notifies the unclean end first, then each warning in order', async () => {
    const report: BootInfo = {
      ...sampleBoot,
      uncleanPrevious: true,
      integrity: 'ok',
      warnings: [
        { code: 'not_removable', title: 'Not a removable drive', detail: 'QuibOS is running from an internal disk.' },
        { code: 'fat32', title: 'FAT32 drive', detail: 'Files over 4 GB cannot be saved.' },
      ],
    };
    const run = bootOver('', { boot_status: () => ({ ok: true, error: null, report }), notifications_list: () => [] });
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.notifications.items.value.map((n) => [n.title, n.body, n.level]).reverse()).toEqual([
      [
        'Recovered from an unexpected shutdown',
        "The last session didn't close cleanly (the drive may have been removed). Database check: ok.",
        'warning',
      ],
      ['Not a removable drive', 'QuibOS is running from an internal disk.', 'warning'],
      ['FAT32 drive', 'Files over 4 GB cannot be saved.', 'warning'],
    ]);
  });

  it.each([
    [null, 'error', 'not run'],
    ['*** in database main ***', 'error', '*** in database main ***'],
  ])('after an unclean end with the check %s the notice is an %s', async (integrity, level, said) => {
    const report: BootInfo = { ...sampleBoot, uncleanPrevious: true, integrity };
    const run = bootOver('', { boot_status: () => ({ ok: true, error: null, report }), notifications_list: () => [] });
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.notifications.items.value[0]).toMatchObject({ level, body: expect.stringContaining(`Database check: ${said}.`) });
  });

  it.each<[string, Override, [string, string, string] | null, boolean]>([
    [
      'a backup',
      () => ({ name: 'quibos-backup-2025-06-15-120000.zip', path: '/media/x/QuibOS/backups/quibos-backup-2025-06-15-120000.zip' }),
      ['Automatic backup saved', 'quibos-backup-2025-06-15-120000.zip is in the backups folder on your drive.', 'success'],
      false,
    ],
    [
      'an error',
      () => {
        throw new Error('Not enough free space for a backup.');
      },
      ['Automatic backup failed', 'Not enough free space for a backup.', 'warning'],
      false,
    ],
    [
      'the not-found text',
      () => {
        throw new Error('Command backup_auto_check not found');
      },
      null,
      true,
    ],
    ['nothing', () => null, null, false],
  ])('checks the automatic backup 45 s after the desktop is ready: %s', async (_name, answer, notice, logged) => {
    const run = bootOver('', { backup_auto_check: answer, notifications_list: () => [] });
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(1500);
    expect(run.boot.phase.value).toBe('ready');
    await vi.advanceTimersByTimeAsync(AUTO_BACKUP_DELAY_MS - 100);
    expect(run.host.calls.some((c) => c.name === 'backup_auto_check')).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(run.notifications.items.value.map((n) => [n.title, n.body, n.level])).toEqual(notice ? [notice] : []);
    expect(run.log).toHaveBeenCalledTimes(logged ? 1 : 0);
  });

  it.each([
    ['a first run', { firstRun: true }, '?set.welcome.seen=true', ['welcome']],
    ['Welcome not seen yet', {}, '', ['welcome']],
    ['Welcome seen', {}, '?set.welcome.seen=true', []],
  ])('opens Welcome after %s', async (_name, fields, search, opened) => {
    const report: BootInfo = { ...sampleBoot, ...fields };
    const run = bootOver(search, { boot_status: () => ({ ok: true, error: null, report }) });
    void run.boot.run();
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.opened).toEqual(opened);
  });
});
