// The Applications window in the design preview, in a real browser, with a
// scripted catalogue: search order, chips, icons asked once per id, the
// terminal hand-off, a failed start and the Running tab's poll.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const frame = () => page.locator('.wf[data-window-key="apps"]');
const tileNames = () => frame().locator('.apps-tile .apps-tile__name').allTextContents();

/**
 * The preview's desktop with a scripted catalogue, and the Applications
 * window opened from the dock; with `clock` the test can move the page's
 * timers on.
 */
async function applications(clock = false) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  if (clock) await page.clock.install();
  await page.addInitScript(() => {
    localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true }));
    const app = (id: string, name: string, more: Record<string, unknown> = {}) => ({
      id,
      name,
      genericName: null,
      comment: null,
      categories: [],
      keywords: [],
      terminal: false,
      exec: `${id.replace('.desktop', '')} %U`,
      hasIcon: false,
      source: 'system',
      ...more,
    });
    const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const w = window as unknown as { __previewScript: Record<string, (args: Record<string, unknown>) => unknown>; __running: unknown[] };
    w.__running = [];
    w.__previewScript = {
      apps_list: () => [
        app('big.desktop', 'Big Terminal', { hasIcon: true, categories: ['System'] }),
        app('emu.desktop', 'Console', { genericName: 'Terminal emulator', hasIcon: true }),
        app('htop.desktop', 'htop', { terminal: true, comment: 'Process viewer', categories: ['System'] }),
        app('player.desktop', 'Player', { categories: ['Audio'] }),
        app('terminal.desktop', 'Terminal', { hasIcon: true }),
        app('viewer.desktop', 'Viewer', { categories: ['Video', 'Graphics'] }),
        app('writer.desktop', 'Writer', { keywords: ['text', 'editor'], categories: ['Office'] }),
        app('xterminal.desktop', 'Xterminal'),
      ],
      app_icon: ({ id }) => (id === 'emu.desktop' ? null : pixel),
      apps_running: () => w.__running,
    };
  });
  await page.goto(new URL('index.html', inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="apps"]').click();
  await frame().locator('.apps-tile').first().waitFor();
}

async function search(text: string) {
  await frame().locator('.apps-search__field').fill(text);
}

describe('Applications window', { timeout: 90_000 }, () => {
  it('orders, filters and shows the catalogue, asking for each icon once', async () => {
    await applications();
    expect(await frame().locator('.apps-search__field').getAttribute('placeholder')).toBe('Search 8 apps');
    await frame().locator('[data-app-id="terminal.desktop"] img').waitFor();
    await page.screenshot({ path: join(resultsDir(), 'apps-window.png') });
    await search('term');
    expect(await tileNames()).toEqual(['Terminal', 'Big Terminal', 'Xterminal', 'Console']);
    await search('text editor');
    expect(await tileNames()).toEqual(['Writer']);
    await search('');
    await frame().locator('[data-chip="media"]').click();
    expect(await tileNames()).toEqual(['Player', 'Viewer']);
    await frame().locator('[data-chip="gfx"]').click();
    expect(await tileNames()).toEqual(['Viewer']);
    await search('nothing like it');
    await frame().getByText('No matching apps').waitFor();
    await search('');
    await frame().locator('[data-chip="all"]').click();
    expect(await frame().locator('[data-app-id="htop.desktop"]').getAttribute('title')).toBe('htop %U');
    expect(await frame().locator('[data-app-id="htop.desktop"] .apps-tile__line').textContent()).toBe('Process viewer');

    // The launcher shows the same applications and asks for no icon again.
    await page.keyboard.press('Control+Space');
    await page.getByRole('dialog', { name: 'Launcher' }).locator('.launcher-row').first().waitFor();
    await frame().locator('[data-app-id="terminal.desktop"] img').waitFor();
    const asked = (await calls()).filter((c) => c.name === 'app_icon').map((c) => c.args.id);
    expect(asked.sort()).toEqual(['big.desktop', 'emu.desktop', 'terminal.desktop']);
    // A null answer keeps the lettered tile.
    expect(await frame().locator('[data-app-id="emu.desktop"] .q-tile--letter').textContent()).toBe('C');
  });

  it('hands a terminal app to the Terminal and shows why a start failed', async () => {
    await applications();
    await frame().locator('[data-app-id="writer.desktop"]').click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.name === 'notification_add'),
    );
    const added = (await calls()).filter((c) => c.name === 'notification_add').map((c) => c.args);
    expect(added).toEqual([
      {
        title: "Couldn't open Writer",
        body: 'Design preview: applications of this computer can only be started in the real QuibOS.',
        level: 'error',
        source: 'quibos',
      },
    ]);
    expect((await calls()).filter((c) => c.name === 'app_launch').map((c) => c.args)).toEqual([{ id: 'writer.desktop' }]);

    await frame().locator('[data-app-id="htop.desktop"]').click();
    await page.locator('.wf[data-window-key="terminal"]').waitFor();
    expect((await calls()).filter((c) => c.name === 'app_launch')).toHaveLength(1);
  });

  it('polls the running apps only while the Running tab is shown', async () => {
    await applications(true);
    await page.evaluate(() => {
      (window as unknown as { __running: unknown[] }).__running = [
        { pid: 4242, appId: 'writer.desktop', name: 'Writer', startedAt: Math.floor(Date.now() / 1000) },
        { pid: 4243, appId: 'gone.desktop', name: 'Gone', startedAt: Math.floor(Date.now() / 1000) - 7200 },
      ];
    });
    const polls = async () => (await calls()).filter((c) => c.name === 'apps_running').length;
    expect(await polls()).toBe(0);
    await frame().locator('[data-tab="running"]').click();
    await frame().locator('[data-pid="4242"]').waitFor();
    expect(await frame().locator('[data-pid="4242"]').textContent()).toBe('WWriterstarted just nowpid 4242running');
    expect(await frame().locator('[data-pid="4243"] .apps-running__when').textContent()).toBe('started 2 h ago');
    const first = await polls();
    await page.clock.runFor(2600);
    await page.waitForFunction(
      (before) => (window as unknown as { __previewCalls: Call[] }).__previewCalls.filter((c) => c.name === 'apps_running').length > before,
      first,
    );
    await frame().locator('[data-tab="tools"]').click();
    await frame().getByText('Command-line apps', { exact: false }).waitFor();
    const left = await polls();
    await page.clock.runFor(10_000);
    expect(await polls()).toBe(left);
  });
});
