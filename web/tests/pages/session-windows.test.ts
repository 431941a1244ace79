// The System, USB Drive and Activity windows in the design preview, in a
// real browser, with the answers that show each rule scripted in the page.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

type Script = Record<string, (args: Record<string, unknown>) => unknown>;

/** Opens the preview's desktop with `script` (a function run in the page first) setting its answers. */
async function desktop(script: () => void) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(script);
  await page.goto(new URL('index.html', inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="launcher"]').waitFor();
}

const frame = (key: string) => page.locator(`.wf[data-window-key="${key}"]`);

async function open(app: string, title: string) {
  await page.keyboard.press('Control+Space');
  await page.waitForFunction(() => document.activeElement?.classList.contains('launcher-field'));
  await page.keyboard.type(title);
  await page.keyboard.press('Enter');
  await frame(app).waitFor();
  await frame(app).evaluate((element) => Promise.all(element.getAnimations().map((animation) => animation.finished)));
}

const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: { name: string; args: unknown }[] }).__previewCalls);

describe('System and Activity', { timeout: 90_000 }, () => {
  it('show an unknown display, no battery, and each entry by its rule', async () => {
    await desktop(() => {
      const now = Math.floor(Date.now() / 1000);
      const entry = (id: number, actor: string, action: string, detail: string, more: object = {}) => ({
        id,
        ts: now - id * 90,
        actor,
        action,
        detail,
        outcome: 'ok',
        conversationId: null,
        thumb: null,
        ...more,
      });
      const user = [entry(3, 'user', 'file.delete', 'a.txt and 2 more', { outcome: 'failed' }), entry(2, 'user', 'folder.open', '/media/QuibOS')];
      let loads = 0;
      const script: Script = {
        system_info: () => ({
          osName: 'Debian GNU/Linux 12 (bookworm)',
          osId: 'debian',
          osVersion: '12',
          kernel: '6.1.0-28-amd64',
          arch: 'x86_64',
          desktop: null,
          display: { server: 'unknown', xwayland: false, sessionType: null },
          cpuModel: 'Test CPU',
          cpuCount: 8,
          memTotalBytes: 8 * 1024 ** 3,
          inAppImage: false,
          lowResource: false,
          lowResourceReasons: [],
        }),
        live_stats: () => ({
          cpuPercent: 12,
          memTotalBytes: 8 * 1024 ** 3,
          memAvailableBytes: 6 * 1024 ** 3,
          battery: null,
          online: false,
          storageFreeBytes: 10 * 1024 ** 3,
        }),
        // The first load has everyone's entries, a refresh only the user's.
        action_log: () =>
          ++loads === 1
            ? [
                entry(5, 'claude', 'computer.task', 'Tidy the desktop', { outcome: 'finished after 2 steps', conversationId: 'c1' }),
                entry(4, 'claude', 'computer.click', 'Clicked “Save”', { conversationId: 'c1', thumb: 'shot-2' }),
                entry(6, 'claude', 'computer.screenshot', 'Looked at the screen', { conversationId: 'c1', thumb: 'shot-gone' }),
                ...user,
                entry(1, 'system', 'session.start', '0.1.0 from /media/QuibOS'),
              ]
            : user,
      };
      (window as unknown as { __previewScript: Script }).__previewScript = script;
    });

    await open('system', 'System');
    const system = frame('system');
    const display = system.locator('.sys-head .q-badge', { hasText: 'display' });
    expect(await display.textContent()).toBe('Unknown display');
    expect(await display.getAttribute('class')).toContain('q-badge--warn');
    await system.getByText('No battery detected (desktop or AC power).').waitFor();
    await system.getByText('No active connection').waitFor();
    await page.screenshot({ path: join(resultsDir(), 'system-window.png') });
    await system.getByRole('button', { name: 'Close' }).click();

    await open('activity', 'Activity');
    const activity = frame('activity');
    const item = (action: string) => activity.locator(`.act-entry[data-action="${action}"]`);
    await item('session.start').waitFor();
    const look = (action: string) =>
      item(action).evaluate((element) => ({
        label: element.querySelector('.act-entry__label')?.textContent,
        detail: element.querySelector('.act-entry__detail')?.textContent ?? null,
        badges: [...element.querySelectorAll('.q-badge')].map((badge) => `${badge.textContent} ${badge.className}`),
      }));
    expect(await look('computer.click')).toEqual({
      label: 'Clicked “Save”',
      detail: null,
      badges: ['claude q-badge q-badge--accent'],
    });
    expect(await look('file.delete')).toEqual({
      label: 'file.delete',
      detail: 'a.txt and 2 more',
      badges: ['user q-badge q-badge--neutral', 'failed q-badge q-badge--bad'],
    });
    expect(await look('computer.task')).toEqual({
      label: 'Computer task',
      detail: 'Tidy the desktop',
      badges: ['claude q-badge q-badge--accent', 'finished after 2 steps q-badge q-badge--accent'],
    });
    expect((await look('folder.open')).badges).toEqual(['user q-badge q-badge--neutral']);
    expect(await look('session.start')).toMatchObject({ label: 'QuibOS started', detail: '0.1.0 from /media/QuibOS' });
    await item('computer.click').getByRole('img', { name: 'Where Claude acted' }).waitFor();
    await item('computer.screenshot').getByText('Picture deleted with its conversation.').waitFor();
    const thumbs = (await calls()).filter((c) => c.name === 'computer_thumb').map((c) => c.args);
    expect(thumbs).toHaveLength(2);
    expect(thumbs).toEqual(
      expect.arrayContaining([
        { conversationId: 'c1', shotId: 'shot-2' },
        { conversationId: 'c1', shotId: 'shot-gone' },
      ]),
    );
    await item('computer.task').getByRole('button', { name: 'Open the conversation' }).waitFor();
    await page.screenshot({ path: join(resultsDir(), 'activity-window.png') });
    // The picture over the whole page until it is clicked again.
    await item('computer.click').getByRole('button', { name: 'Where Claude acted' }).click();
    await activity.locator('.act-enlarged').click();
    await activity.locator('.act-enlarged').waitFor({ state: 'detached' });

    await activity.getByRole('button', { name: 'Refresh' }).click();
    await item('session.start').waitFor({ state: 'detached' });
    await activity.getByRole('radio', { name: 'Claude' }).click();
    await activity.getByText('No activity yet').waitFor();
    expect(await activity.locator('.act-entry').count()).toBe(0);
    await item('computer.task').waitFor({ state: 'detached' });
    const logCalls = (await calls()).filter((c) => c.name === 'action_log').map((c) => c.args);
    expect(logCalls).toEqual([{ limit: 500 }, { limit: 500 }]);
  });
});

describe('USB Drive', { timeout: 90_000 }, () => {
  it('shows a truncated folder with "+", Eject off with its reason, a lone empty tile at 2 %', async () => {
    await desktop(() => {
      const names = ['files', 'conversations', 'config', 'data', 'database', 'themes', 'plugins', 'backups', 'logs', 'cache'];
      let usageCalls = 0;
      const script: Script = {
        boot_status: () => ({
          ok: true,
          error: null,
          report: {
            version: '0.1.0',
            root: '/srv/QuibOS',
            source: 'envOverride',
            firstRun: false,
            storage: {
              mountPoint: '/srv',
              fsType: 'ext4',
              device: '/dev/vda1',
              disk: '/dev/vda',
              removable: false,
              usb: false,
              readOnly: false,
              noexec: false,
              totalBytes: 100 * 1024 ** 3,
              freeBytes: 60 * 1024 ** 3,
            },
            uncleanPrevious: false,
            integrity: null,
            warnings: [],
            ejectAvailable: false,
            ejectUnavailableReason: "QuibOS isn't running from a removable drive.",
            layout: names,
          },
        }),
        // The first opening gets every folder, the next one a lone empty folder.
        portable_usage: () =>
          ++usageCalls === 1
            ? names.map((name, i) => ({ name, bytes: name === 'files' ? 100000 : i * 4096, truncated: name === 'files' }))
            : [{ name: 'files', bytes: 0, truncated: false }],
      };
      (window as unknown as { __previewScript: Script }).__previewScript = script;
    });

    await open('system', 'System');
    expect(await frame('system').locator('.sys-head .q-badge', { hasText: 'Wayland' }).textContent()).toBe('Wayland + XWayland');
    await frame('system').getByRole('button', { name: 'Close' }).click();

    await open('drive', 'USB Drive');
    const drive = frame('drive');
    await drive.locator('.drv-tile[data-folder="cache"]').waitFor();
    expect(await drive.locator('.drv-tile__label').allTextContents()).toEqual([
      'Your files',
      'Claude conversations',
      'Configuration',
      'App data',
      'Database',
      'Themes',
      'Plugins',
      'Backups',
      'Logs',
      'Cache',
    ]);
    expect(await drive.locator('.drv-tile[data-folder="files"] .drv-tile__size').textContent()).toBe('97.7 KB+');
    const eject = drive.getByRole('button', { name: 'Eject' });
    expect(await eject.isDisabled()).toBe(true);
    expect(await eject.getAttribute('title')).toBe("QuibOS isn't running from a removable drive.");
    await page.screenshot({ path: join(resultsDir(), 'drive-window.png') });

    await drive.getByRole('button', { name: 'Host file manager' }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: { name: string }[] }).__previewCalls.some((c) => c.name === 'notification_add'),
    );
    const added = (await calls()).filter((c) => c.name === 'notification_add').map((c) => c.args);
    expect(added).toEqual([
      {
        title: "Couldn't open folder",
        body: "Design preview: opening a folder in this computer's file manager needs the real QuibOS.",
        level: 'error',
        source: 'quibos',
      },
    ]);
    const opened = (await calls()).filter((c) => c.name === 'open_portable_folder').map((c) => c.args);
    expect(opened).toEqual([{ sub: null }]);

    await drive.getByRole('button', { name: 'Close' }).click();
    await drive.waitFor({ state: 'detached' });
    await open('drive', 'USB Drive');
    const lone = frame('drive').locator('.drv-tile[data-folder="files"] .drv-tile__fill');
    await lone.waitFor();
    expect(await lone.getAttribute('style')).toBe('width: 2%;');
    expect(await frame('drive').locator('.drv-tile').count()).toBe(1);
  });
});
