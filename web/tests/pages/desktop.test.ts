// The desktop in the design preview, in a real browser: the launcher's
// shortcut and keys, the dock's items, clicks and menu, moving a window.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

/** Opens the preview's desktop, with stored preview settings when given (Welcome already seen, unless they say otherwise). */
async function desktop(search = '', stored?: Record<string, unknown>) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(
    (settings) => localStorage.setItem('quibos.preview.settings', settings),
    JSON.stringify({ 'welcome.seen': true, ...stored }),
  );
  await page.goto(new URL(`index.html${search}`, inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="launcher"]').waitFor();
}

const dockKeys = () => page.locator('.dock [data-dock-key]').evaluateAll((items) => items.map((i) => i.getAttribute('data-dock-key')));
const launcher = () => page.getByRole('dialog', { name: 'Launcher' });

/** Opens the launcher with its shortcut and waits for its search field to take the keys. */
async function openLauncher(query = '') {
  await page.keyboard.press('Control+Space');
  await launcher().waitFor();
  await page.waitForFunction(() => document.activeElement?.classList.contains('launcher-field'));
  if (query) await page.keyboard.type(query);
}
const frame = (key: string) => page.locator(`.wf[data-window-key="${key}"]`);
/** Waits for the window's opening animation and transitions to end. */
const settled = (key: string) =>
  frame(key).evaluate((element) => Promise.all(element.getAnimations().map((animation) => animation.finished)));
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const savesOf = async (key: string) => (await calls()).filter((c) => c.name === 'settings_set' && c.args.key === key).map((c) => c.args.value);

const DEFAULT_DOCK = ['claude', 'files', 'terminal', 'welcome', 'apps', 'system', 'drive', 'settings'];

describe('launcher', { timeout: 90_000 }, () => {
  it('toggles with Ctrl+Space by key code, whatever the layout makes of the key', async () => {
    await desktop();
    const press = () =>
      page.evaluate(() => {
        // Ctrl+Space on a layout whose space key gives another character.
        const event = new KeyboardEvent('keydown', { code: 'Space', key: '\u3000', ctrlKey: true, bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      });
    expect(await press()).toBe(true);
    await launcher().waitFor();
    expect(await press()).toBe(true);
    await launcher().waitFor({ state: 'detached' });
  });

  it('replaces the notification centre, and Escape closes it', async () => {
    await desktop();
    const bell = page.getByRole('button', { name: 'Notifications' });
    await bell.click();
    expect(await bell.getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('Control+Space');
    await launcher().waitFor();
    expect(await bell.getAttribute('aria-pressed')).toBe('false');
    await page.keyboard.press('Escape');
    await launcher().waitFor({ state: 'detached' });
  });

  it('opens the third result with ↓ ↓ Enter', async () => {
    await desktop();
    await openLauncher();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    expect(await launcher().locator('[aria-selected="true"]').textContent()).toBe('Terminal');
    await page.keyboard.press('Enter');
    await launcher().waitFor({ state: 'detached' });
    await frame('terminal').waitFor();
    expect(await page.locator('.topbar-focused').textContent()).toBe('Terminal');
  });

  it('lists the host applications and launches them through the preview', async () => {
    await desktop();
    await openLauncher('fire');
    const row = launcher().locator('.launcher-row', { hasText: 'Firefox' });
    await row.waitFor();
    await row.click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.name === 'notification_add'),
    );
    const added = (await calls()).filter((c) => c.name === 'notification_add').map((c) => c.args);
    expect(added).toEqual([
      {
        title: "Couldn't open Firefox",
        body: 'Design preview: applications of this computer can only be started in the real QuibOS.',
        level: 'error',
        source: 'quibos',
      },
    ]);
  });
});

describe('dock', { timeout: 90_000 }, () => {
  it('minimises the focused Files window from its item, then restores it', async () => {
    await desktop();
    const files = page.locator('.dock [data-dock-key="files"]');
    await files.click();
    await frame('files').waitFor();
    expect(await frame('files').getAttribute('class')).toContain('is-focused');
    await files.click();
    await page.waitForFunction(() => document.querySelector('.wf[data-window-key="files"]')?.classList.contains('is-minimized'));
    expect(await page.locator('.topbar-focused').textContent()).toBe('Desktop');
    await files.click();
    await page.waitForFunction(() => !document.querySelector('.wf[data-window-key="files"]')?.classList.contains('is-minimized'));
    expect(await page.locator('.topbar-focused').textContent()).toBe('Files');
  });

  it('shows Activity only while its window is open, and “Keep in Dock” appends it', async () => {
    await desktop();
    expect(await dockKeys()).toEqual(['launcher', ...DEFAULT_DOCK]);
    await openLauncher('activity');
    await page.keyboard.press('Enter');
    await frame('activity').waitFor();
    expect(await dockKeys()).toEqual(['launcher', ...DEFAULT_DOCK, 'activity']);
    // A click during the opening animation can miss the moving button.
    await settled('activity');
    await frame('activity').getByRole('button', { name: 'Close' }).click();
    await frame('activity').waitFor({ state: 'detached' });
    expect(await dockKeys()).toEqual(['launcher', ...DEFAULT_DOCK]);

    await openLauncher('activity');
    await page.keyboard.press('Enter');
    await page.locator('.dock [data-dock-key="activity"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Keep in Dock' }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.args.key === 'dock.items'),
    );
    expect(await savesOf('dock.items')).toEqual([[...DEFAULT_DOCK, 'activity']]);
    await settled('activity');
    await frame('activity').getByRole('button', { name: 'Close' }).click();
    await frame('activity').waitFor({ state: 'detached' });
    expect(await dockKeys()).toEqual(['launcher', ...DEFAULT_DOCK, 'activity']);
  });

  it('shows nothing for the key of a removed plugin panel and keeps it', async () => {
    await desktop('', { 'dock.items': ['files', 'plugin.gone.panel', 'plugin.pomodoro.timer'] });
    expect(await dockKeys()).toEqual(['launcher', 'files', 'plugin.pomodoro.timer']);
    await page.locator('.dock [data-dock-key="files"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove from Dock' }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.args.key === 'dock.items'),
    );
    expect(await savesOf('dock.items')).toEqual([['plugin.gone.panel', 'plugin.pomodoro.timer']]);
    expect(await dockKeys()).toEqual(['launcher', 'plugin.pomodoro.timer']);
  });
});

describe('windows', { timeout: 90_000 }, () => {
  it('saves the bounds of a moved window under its key', async () => {
    await desktop('?open=files');
    await frame('files').waitFor();
    await settled('files');
    const before = await frame('files').boundingBox();
    const title = frame('files').locator('.wf-titlebar__title');
    const box = (await title.boundingBox())!;
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 40, { steps: 5 });
    await page.mouse.move(box.x + 110, box.y + 60, { steps: 5 });
    await page.mouse.up();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.args.key === 'window.files'),
    );
    const after = (await frame('files').boundingBox())!;
    expect([after.x - before!.x, after.y - before!.y]).toEqual([100, 50]);
    expect(await savesOf('window.files')).toEqual([{ x: after.x, y: after.y - 36, w: after.width, h: after.height }]);
  });

  it('draws the desktop with windows and the launcher', async () => {
    await desktop('?open=claude,terminal&files=/media/alex/QUIBOS/QuibOS/files&at=terminal:720:260&size=terminal:620:380');
    await frame('terminal').waitFor();
    await settled('terminal');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(resultsDir(), 'desktop.png') });
    await openLauncher('te');
    await launcher().locator('.launcher-row').first().waitFor();
    await page.screenshot({ path: join(resultsDir(), 'desktop-launcher.png') });
    expect(await frame('terminal').boundingBox()).toMatchObject({ x: 720, y: 296, width: 620, height: 380 });
  });
});
