// Settings and Welcome in the design preview, in a real browser: the
// section a reopening shows, light mode in Appearance, the Desktop item
// table, a failed save, a burst of presses on one switch, "Found via",
// and what Welcome's buttons store.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

/**
 * Opens the preview's desktop with these stored settings (Welcome counts
 * as seen unless they say otherwise) and, when given, a script run before
 * the page's own.
 */
async function desktop(search = '', stored: Record<string, unknown> = {}, script?: () => void) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(
    (settings) => {
      // Once per test: a reload keeps what the page stored.
      if (sessionStorage.getItem('seeded') === null) {
        localStorage.setItem('quibos.preview.settings', settings);
        sessionStorage.setItem('seeded', '1');
      }
    },
    JSON.stringify({ 'welcome.seen': true, ...stored }),
  );
  if (script) await page.addInitScript(script);
  await page.goto(new URL(`index.html${search}`, inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="launcher"]').waitFor();
}

const frame = (key: string) => page.locator(`.wf[data-window-key="${key}"]`);
const settings = () => frame('settings');
const content = () => settings().locator('.settings-content');
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const savesOf = async (key: string) => (await calls()).filter((c) => c.name === 'settings_set' && c.args.key === key).map((c) => c.args.value);
const storedSettings = () => page.evaluate(() => JSON.parse(localStorage.getItem('quibos.preview.settings') ?? '{}') as Record<string, unknown>);
/** The description of the row titled `title`. */
const description = (title: string) =>
  settings().locator(`.q-setting-row:has(> .q-setting-row__text > .q-setting-row__title:text-is("${title}")) .q-setting-row__description`);
const switchNamed = (name: string) => settings().getByRole('switch', { name, exact: true });
const settle = (key: string) =>
  frame(key).evaluate((element) => Promise.all(element.getAnimations({ subtree: true }).map((a) => a.finished.catch(() => null))));

async function shot(name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(resultsDir(), `${name}.png`) });
}

describe('the Settings frame', { timeout: 90_000 }, () => {
  it('starts at Claude for an unknown section, and a reopening with a section shows it', async () => {
    await desktop('?settings=nowhere', { 'welcome.seen': false });
    await content().locator('.settings-head__title', { hasText: 'Claude' }).waitFor();
    expect(await content().getAttribute('data-section')).toBe('claude');
    await settings().getByRole('button', { name: 'Desktop' }).click();
    expect(await content().getAttribute('data-section')).toBe('desktop');
    // Welcome's "Personalize" opens Settings again, at Appearance.
    await frame('welcome').locator('.wf-titlebar__title').click();
    await frame('welcome').getByRole('button', { name: 'Personalize' }).click();
    await content().locator('.settings-head__title', { hasText: 'Appearance' }).waitFor();
    expect(await settings().locator('.settings-nav__item.is-current').textContent()).toBe('Appearance');
  });

  it('shows a failed save in the banner', async () => {
    await desktop('?settings=appearance', {}, () => {
      window.__previewScript = {
        settings_set: () => {
          throw new Error('Your QuibOS drive is disconnected. Plug it back in to continue.');
        },
      };
    });
    await switchNamed('Show seconds in the top bar').click();
    await settings().locator('.settings-banner').waitFor();
    expect(await settings().locator('.settings-banner').textContent()).toBe(
      "A setting couldn't be saved: Your QuibOS drive is disconnected. Plug it back in to continue.",
    );
    // The value shown stays the new one.
    expect(await switchNamed('Show seconds in the top bar').getAttribute('aria-checked')).toBe('true');
  });

  it('stores the last of ten quick presses on one switch, one save of the key at a time', async () => {
    await desktop('?settings=appearance', {}, () => {
      // Replies come back after random delays; the preview's store applies
      // each value when its reply is sent.
      const w = window as unknown as { __inFlight: number; __mostInFlight: number; __applied: unknown[] };
      w.__inFlight = 0;
      w.__mostInFlight = 0;
      w.__applied = [];
      window.__previewScript = {
        settings_set: ({ key, value }) => {
          if (key !== 'clock.seconds') return null;
          w.__inFlight += 1;
          w.__mostInFlight = Math.max(w.__mostInFlight, w.__inFlight);
          return new Promise((resolve) =>
            setTimeout(() => {
              w.__inFlight -= 1;
              w.__applied.push(value);
              resolve(null);
            }, Math.random() * 80),
          );
        },
      };
    });
    const seconds = switchNamed('Show seconds in the top bar');
    // Ten presses in one go, each drawn before the next.
    await seconds.evaluate(async (element) => {
      for (let i = 0; i < 10; i++) {
        (element as HTMLElement).click();
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
    });
    expect(await seconds.getAttribute('aria-checked')).toBe('false');
    // Done once every value sent has been applied (the preview answers a
    // call 60 ms after it is made, so a call can be made and not yet in).
    await page.waitForFunction(() => {
      const w = window as unknown as { __inFlight: number; __applied: unknown[]; __previewCalls: Call[] };
      const sent = w.__previewCalls.filter((c) => c.name === 'settings_set' && c.args.key === 'clock.seconds').length;
      return w.__applied.length > 0 && w.__inFlight === 0 && sent === w.__applied.length;
    });
    const { applied, most } = await page.evaluate(() => {
      const w = window as unknown as { __mostInFlight: number; __applied: unknown[] };
      return { applied: w.__applied, most: w.__mostInFlight };
    });
    expect(most).toBe(1);
    expect(applied.at(-1)).toBe(false);
    expect(applied).toContain(true);
  });
});

describe('Appearance', { timeout: 90_000 }, () => {
  it('in light mode shows Animations and Cursor light off and disabled, stores nothing, and restores them after', async () => {
    await desktop('?lowres&settings=appearance', { 'appearance.motion': true, 'appearance.cursorGlow': true });
    await description('Performance').waitFor();
    expect(await description('Performance').textContent()).toBe(
      'Light mode is on: This computer has 3.8 GB of memory. It has 2 processor cores. Blur, animations and the cursor light are off to keep QuibOS quick.',
    );
    for (const name of ['Animations', 'Cursor light']) {
      expect(await switchNamed(name).getAttribute('aria-checked')).toBe('false');
      expect(await switchNamed(name).isDisabled()).toBe(true);
      expect(await description(name).textContent()).toBe('Off while Light mode is on.');
    }
    await settle('settings');
    await shot('settings-appearance-light');
    await settings().getByRole('radio', { name: 'Full effects' }).click();
    for (const name of ['Animations', 'Cursor light']) {
      expect(await switchNamed(name).getAttribute('aria-checked')).toBe('true');
      expect(await switchNamed(name).isDisabled()).toBe(false);
    }
    await expect.poll(() => savesOf('appearance.motion')).toEqual([]);
    await expect.poll(() => savesOf('appearance.cursorGlow')).toEqual([]);
    await expect.poll(() => savesOf('appearance.performance')).toEqual(['full']);
  });

  it('writes the interface size', async () => {
    await desktop('?settings=appearance');
    await settings().getByRole('radio', { name: '125%' }).click();
    await expect.poll(() => savesOf('appearance.scale')).toEqual([1.25]);
    expect(await description('Interface size').textContent()).toBe(
      'Makes everything in QuibOS bigger or smaller. (Only in the real app, not this design preview.)',
    );
  });
});

describe('Desktop', { timeout: 90_000 }, () => {
  it('cannot move the first dock item left nor the last right, and a move swaps neighbours', async () => {
    await desktop('?settings=desktop');
    const left = settings().getByRole('button', { name: 'Move Claude left in the Dock' });
    const right = settings().getByRole('button', { name: 'Move Settings right in the Dock' });
    await left.waitFor();
    expect(await left.isDisabled()).toBe(true);
    expect(await right.isDisabled()).toBe(true);
    expect(await settings().getByRole('button', { name: 'Move Claude right in the Dock' }).isDisabled()).toBe(false);
    // Items outside the dock have no arrows.
    expect(await settings().getByRole('button', { name: 'Move Activity left in the Dock' }).count()).toBe(0);
    await settings().getByRole('button', { name: 'Move Files left in the Dock' }).click();
    await expect.poll(() => savesOf('dock.items')).toEqual([['files', 'claude', 'terminal', 'welcome', 'apps', 'system', 'drive', 'settings']]);
    await settle('settings');
    await shot('settings-desktop');
  });

  it('drops a stale plugin key from the dock when a plugin panel is switched in', async () => {
    await desktop('?settings=desktop', { 'dock.items': ['files', 'plugin.gone.panel'], 'desktop.items': ['plugin.gone.panel'] });
    const row = settings().locator('tr[data-item-key="plugin.pomodoro.timer"]');
    expect(await row.locator('.settings-items__subtitle').textContent()).toBe('Plugin panel');
    await switchNamed('Pomodoro in the Dock').click();
    await expect.poll(() => savesOf('dock.items')).toEqual([['files', 'plugin.pomodoro.timer']]);
    // The desktop list keeps what it holds.
    await switchNamed('Files on the desktop').click();
    await expect.poll(() => savesOf('desktop.items')).toEqual([['plugin.gone.panel', 'files']]);
    // "reset" writes both default lists, "Default Dock" the dock's.
    await settings().getByRole('button', { name: 'reset', exact: true }).click();
    await settings().getByRole('button', { name: 'Default Dock' }).click();
    const dock = ['claude', 'files', 'terminal', 'welcome', 'apps', 'system', 'drive', 'settings'];
    await expect.poll(async () => (await savesOf('dock.items')).slice(1)).toEqual([dock, dock]);
    await expect.poll(async () => (await savesOf('desktop.items')).slice(1)).toEqual([[...dock.slice(0, 7), 'activity', 'settings']]);
  });
});

describe('Storage, Privacy and About', { timeout: 90_000 }, () => {
  it('shows the drive, its folders, and notifies a failed “Open”', async () => {
    await desktop('?settings=storage');
    await settings().locator('.settings-folder').first().waitFor();
    expect(await settings().locator('[data-field="root"]').textContent()).toBe('/media/alex/QUIBOS/QuibOS');
    expect(await settings().locator('.q-badge').allTextContents()).toEqual(['exfat', 'USB', 'removable']);
    expect(await settings().locator('.q-section-heading', { hasText: 'Folders' }).textContent()).toBe('FoldersQuibOS uses 4.4 GB');
    expect(await settings().locator('.settings-folder').first().textContent()).toBe('files/2.7 GB');
    await settle('settings');
    await shot('settings-storage');
    await settings().getByRole('button', { name: 'Open' }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.name === 'notification_add'),
    );
    expect((await calls()).filter((c) => c.name === 'notification_add').map((c) => c.args)).toEqual([
      {
        title: "Couldn't open folder",
        body: "Design preview: opening a folder in this computer's file manager needs the real QuibOS.",
        level: 'error',
        source: 'quibos',
      },
    ]);
    expect((await calls()).filter((c) => c.name === 'open_portable_folder').map((c) => c.args)).toEqual([{ sub: null }]);
  });

  it('clears the history on the second press only, and shows the log', async () => {
    await desktop('?settings=privacy');
    const log = settings().locator('[data-field="log"]');
    await page.waitForFunction(() => document.querySelector('[data-field="log"]')?.textContent?.includes('QuibOS 0.1.0 starting'));
    expect((await log.textContent())!.split('\n')).toHaveLength(3);
    const clear = settings().locator('.q-setting-row', { hasText: 'Activity history' }).getByRole('button', { name: 'Clear' });
    await clear.click();
    expect((await calls()).some((c) => c.name === 'action_log_clear')).toBe(false);
    await settings().getByRole('button', { name: 'Confirm clear' }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.name === 'notification_add'),
    );
    expect((await calls()).filter((c) => c.name === 'notification_add').map((c) => c.args.title)).toEqual(['Activity history cleared']);
    await settle('settings');
    await shot('settings-privacy');
  });

  it('says “Found via” launch.sh for a root from the environment', async () => {
    await desktop('?settings=about', {}, () => {
      window.__previewScript = {
        boot_status: () => ({
          ok: true,
          error: null,
          report: {
            version: '0.1.0',
            root: '/home/u/QuibOS',
            source: 'envOverride',
            firstRun: false,
            storage: null,
            uncleanPrevious: false,
            integrity: null,
            warnings: [],
            ejectAvailable: false,
            ejectUnavailableReason: null,
            layout: [],
          },
        }),
      };
    });
    const row = settings().locator('.q-kv', { hasText: 'Found via' });
    expect(await row.locator('.q-kv__value').textContent()).toBe('launch.sh');
    expect(await settings().locator('.settings-about__version').textContent()).toBe('Version 0.1.0 · design preview');
    await settle('settings');
    await shot('settings-about');
  });
});

describe('Welcome', { timeout: 90_000 }, () => {
  it('opens while not seen; its close button stores nothing, so it opens again', async () => {
    await desktop('', { 'welcome.seen': false });
    await frame('welcome').waitFor();
    await settle('welcome');
    await shot('welcome');
    await frame('welcome').getByRole('button', { name: 'Close' }).click();
    await frame('welcome').waitFor({ state: 'detached' });
    await expect.poll(() => savesOf('welcome.seen')).toEqual([]);
    await page.reload();
    await frame('welcome').waitFor();
  });

  it('“Let’s go” stores welcome.seen and keeps it closed after a reload', async () => {
    await desktop('', { 'welcome.seen': false });
    await frame('welcome').getByRole('button', { name: "Let's go" }).click();
    await frame('welcome').waitFor({ state: 'detached' });
    await expect.poll(() => savesOf('welcome.seen')).toEqual([true]);
    // The preview keeps the value once its answer is sent.
    await expect.poll(async () => (await storedSettings())['welcome.seen']).toBe(true);
    await page.reload();
    // The desktop opens Welcome, when it does, as it draws the dock.
    await page.locator('.dock [data-dock-key="launcher"]').waitFor();
    expect(await frame('welcome').count()).toBe(0);
  });

  it('“Show this at startup” switched off stores welcome.seen true', async () => {
    await desktop('', { 'welcome.seen': false });
    await frame('welcome').getByRole('switch', { name: 'Show this at startup' }).click();
    await expect.poll(() => savesOf('welcome.seen')).toEqual([true]);
    await expect.poll(async () => (await storedSettings())['welcome.seen']).toBe(true);
  });
});
