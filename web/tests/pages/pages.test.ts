// The pages outside the program (the design preview's mock) and inside it
// (a stand-in of the program's bridge with the same page-side contract).

import { describe, expect, inject, it } from 'vitest';

import { sharedBrowser } from './browser';

const browser = sharedBrowser();

const url = (path: string) => new URL(path, inject('previewUrl')).href;

describe('design preview', () => {
  it('answers boot_status from the mock', async () => {
    const page = await browser().newPage();
    await page.goto(url('index.html'));
    // The first boot step is done with the report's root.
    await page.locator('.boot-step', { hasText: 'Locating QuibOS drive' }).locator('.boot-step__detail', { hasText: '/media/alex/QUIBOS/QuibOS' }).waitFor();
    await page.close();
  });

  it.each([
    ['index.html', 'full'],
    ['index.html?lowres', 'light'],
    ['index.html?lowres&set.appearance.performance=full', 'full'],
    ['index.html?set.appearance.performance=light', 'light'],
  ])('%s marks the page data-perf=%s', async (path, perf) => {
    const page = await browser().newPage();
    await page.goto(url(path));
    // The profile and the settings are in once the desktop shows.
    await page.locator('.desktop').waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.perf)).toBe(perf);
    await page.close();
  });
});

/** Installs, before the page's scripts run, a frozen bridge that answers as the program does. */
function programBridge() {
  const channels = new Map<number, (payload: unknown) => void>();
  let next = 1;
  const calls: string[] = [];
  const replies: Record<string, unknown> = {
    boot_status: { ok: false, error: 'QuibOS is already running from this drive.', report: null },
    settings_get_all: { 'clock.24h': false },
  };
  const w = window as unknown as { __quibos: unknown; __calls: string[] };
  w.__calls = calls;
  w.__quibos = Object.freeze({
    invoke: (name: string) => {
      calls.push(name);
      return Object.prototype.hasOwnProperty.call(replies, name)
        ? Promise.resolve(replies[name])
        : Promise.reject(new Error(`Command ${name} not found`));
    },
    channel: (onMessage: (payload: unknown) => void) => {
      channels.set(next, onMessage);
      return { __channel__: next++ };
    },
    listen: () => () => {},
    ready: () => void calls.push('(ready)'),
    window: Object.freeze({ label: 'main', isMaximized: async () => true, toggleMaximize: async () => {} }),
  });
}

describe('inside the program', () => {
  it('runs the bridge check through the pages’ own bridge', async () => {
    const page = await browser().newPage();
    await page.addInitScript(programBridge);
    await page.goto(url('index.html'));
    await page.locator('.boot-failure', { hasText: 'QuibOS is already running from this drive.' }).waitFor();
    await page.addScriptTag({ path: inject('bridgeCheckScript') });
    const result = await page.evaluate(() => window.__quibosBridgeCheck!());
    expect(result).toEqual({ inside: true, settings: 'ok', unknown: 'Command files_lis not found' });
    expect(await page.locator('#bridge-check').textContent()).toContain('files_lis: Command files_lis not found');
    // The shell page told the host it takes events, and never sent scale 1.
    const calls = await page.evaluate(() => (window as unknown as { __calls: string[] }).__calls);
    expect(calls).toContain('(ready)');
    expect(calls).not.toContain('set_interface_scale');
    await page.close();
  });
});
