// The boot screen, the session dialogs and the desktop surface in the
// design preview, in a real browser, with the page's clock under the test's
// hand where time matters.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

const START = Date.UTC(2025, 5, 15, 9, 30, 0);

/** Opens the preview with Welcome seen; with `clock` the page's timers run only when the test says. */
async function open(search = '', clock = false) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  if (clock) {
    // Paused: the page's time moves only by the test's runFor, however slow the machine.
    await page.clock.install({ time: START - 1000 });
    await page.clock.pauseAt(START);
  }
  await page.addInitScript(() => localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true })));
  await page.goto(new URL(`index.html${search}`, inject('previewUrl')).href);
}
const shot = (name: string) => page.screenshot({ path: join(resultsDir(), `${name}.png`) });
/** Waits for the fonts and for every animation that ends (the endless wallpaper and spinners aside). */
const settled = () =>
  page.evaluate(async () => {
    await document.fonts.ready;
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
  });

describe('boot screen', { timeout: 90_000 }, () => {
  it('walks the steps and gives way to the desktop', async () => {
    await open('', true);
    await page.locator('.boot-screen').waitFor();
    await page.clock.runFor(400);
    await settled();
    await shot('boot');
    await page.clock.runFor(2000);
    await page.locator('.boot-screen').waitFor({ state: 'detached' });
    await page.locator('.dock').waitFor();
  });

  it('shows the failure screen, and the same text after Try again', async () => {
    page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
    await page.addInitScript(() => {
      (window as unknown as { __previewScript: Record<string, () => unknown> }).__previewScript = {
        boot_status: () => ({ ok: false, error: 'QuibOS is already running from /media/alex/QUIBOS/QuibOS.', report: null }),
      };
    });
    await page.goto(new URL('index.html', inject('previewUrl')).href);
    const failure = page.locator('.boot-failure');
    await failure.getByRole('heading', { name: "QuibOS couldn't start" }).waitFor();
    expect(await failure.locator('.boot-failure__error').textContent()).toBe('QuibOS is already running from /media/alex/QUIBOS/QuibOS.');
    await settled();
    await shot('boot-failure');
    // The first attempt's screen is marked; the next attempt draws its own.
    await failure.evaluate((element) => void ((element as HTMLElement).dataset.attempt = '1'));
    await failure.getByRole('button', { name: 'Try again' }).click();
    const again = page.locator('.boot-failure:not([data-attempt])');
    await again.waitFor();
    expect(await again.locator('.boot-failure__error').textContent()).toBe('QuibOS is already running from /media/alex/QUIBOS/QuibOS.');
    expect(await page.evaluate(() => (window as unknown as { __previewCalls: { name: string }[] }).__previewCalls.filter((c) => c.name === 'boot_status').length)).toBe(2);
  });
});

describe('drive-lost overlay', { timeout: 90_000 }, () => {
  it('counts the time since the drive went', async () => {
    await open('?drive=missing', true);
    const dialog = page.getByRole('alertdialog', { name: 'Your QuibOS drive was disconnected' });
    await page.clock.runFor(3000);
    await dialog.waitFor();
    await page.clock.runFor(9600 - 3000);
    expect(await dialog.locator('.drive-lost__waiting').textContent()).toBe('Waiting for the drive… 9s');
    expect(await dialog.locator('.drive-lost__reason').textContent()).toBe('The drive was unplugged.');
    await settled();
    await shot('drive-missing');
  });

  it('shows a failed restart and gives the buttons back', async () => {
    await open('?drive=elsewhere');
    const dialog = page.getByRole('alertdialog', { name: 'Your drive is back — at a new place' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Restart from there' }).click();
    await dialog.getByRole('alert').waitFor();
    expect(await dialog.getByRole('alert').textContent()).toBe('Design preview: restarting from another drive needs the real QuibOS.');
    expect(await dialog.getByRole('button', { name: 'Restart from there' }).isEnabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Quit QuibOS' }).isEnabled()).toBe(true);
    await settled();
    await shot('drive-elsewhere');
  });
});

describe('desktop surface', { timeout: 90_000 }, () => {
  it('opens the desktop menu on the desktop but not inside a window', async () => {
    await open('?open=system');
    const frame = page.locator('.wf[data-window-key="system"]');
    await frame.waitFor();
    const box = (await frame.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
    await page.mouse.click(box.x + 20, box.y + 20, { button: 'right' });
    expect(await page.locator('.desktop-menu').count()).toBe(0);
    await page.mouse.click(1000, 800, { button: 'right' });
    const menu = page.getByRole('menu');
    await menu.waitFor();
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual([
      'Open launcherCtrl Space',
      'Applications',
      'System monitor',
      'Next wallpaper',
      'Next accent colour',
      'Personalize…',
    ]);
    await settled();
    await shot('desktop-menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  });

  it('shows the notification centre with its calendar, and the power menu', async () => {
    await open();
    await page.locator('.dock').waitFor();
    await page.getByRole('button', { name: 'Notifications' }).click();
    const centre = page.getByRole('complementary', { name: 'Notifications' });
    await centre.waitFor();
    expect(await centre.locator('.note-card').count()).toBe(3);
    await settled();
    await shot('notification-centre');
    await page.getByRole('button', { name: 'Shut down' }).click();
    const power = page.getByRole('menu', { name: 'Power' });
    await power.waitFor();
    expect(await power.locator('.power-foot code').textContent()).toBe('/media/alex/QUIBOS/QuibOS');
    await settled();
    await shot('power-menu');
  });

  it('shuts down through the confirmation to the goodbye screen, and back in the preview', async () => {
    await open();
    await page.locator('.dock').waitFor();
    await page.getByRole('button', { name: 'Shut down' }).click();
    await page.getByRole('menuitem', { name: /Shut down QuibOS/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Shut down QuibOS?' });
    await dialog.waitFor();
    await settled();
    await shot('shutdown-confirm');
    await dialog.getByRole('button', { name: 'Shut down', exact: true }).click();
    await page.getByRole('heading', { name: 'QuibOS has shut down.' }).waitFor();
    expect(await page.locator('.goodbye-line').textContent()).toBe('Everything is saved to your drive.');
    await settled();
    await shot('goodbye');
    await page.getByRole('button', { name: 'Back to desktop (preview)' }).click();
    await page.locator('.goodbye').waitFor({ state: 'detached' });
  });
});
