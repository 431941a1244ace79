// The shared controls in a real browser: how they look, and how they answer
// the keyboard and the pointer.

import { join } from 'node:path';
import { beforeEach, describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser } from './browser';

let page: Page;
const browser = sharedBrowser();
beforeEach(async () => {
  page = await browser().newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(new URL('preview/controls.html', inject('previewUrl')).href);
  await page.getByRole('heading', { name: 'Shared controls' }).waitFor();
});

const activeId = () => page.evaluate(() => document.activeElement?.id ?? '');
const log = () => page.locator('#gallery-log li').allTextContents();

describe('controls gallery', () => {
  it('draws every shared control', async () => {
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(resultsDir(), 'controls.png'), fullPage: true });
    await page.click('#open-danger');
    await page.getByRole('dialog').waitFor();
    await page.screenshot({ path: join(resultsDir(), 'controls-dialog.png'), animations: 'disabled' });
  });
});

describe('modal dialog', () => {
  it('focuses the autofocus element and closes on Escape without the page seeing the key', async () => {
    await page.click('#open-dialog');
    const dialog = page.getByRole('dialog', { name: 'Rename conversation' });
    await dialog.waitFor();
    expect(await activeId()).toBe('rename-input');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await log()).toEqual(['dialog closed']);
    expect(await activeId()).toBe('open-dialog');
  });

  it('focuses the primary action without an autofocus element, and closes on a backdrop press only', async () => {
    await page.click('#open-danger');
    const dialog = page.getByRole('dialog', { name: 'Shut down and eject?' });
    await dialog.waitFor();
    expect(await activeId()).toBe('danger-primary');
    await page.getByText('QuibOS saves everything').click();
    expect(await dialog.count()).toBe(1);
    await page.mouse.click(10, 10);
    await dialog.waitFor({ state: 'detached' });
    expect(await log()).toEqual(['dialog closed']);
  });

  it('keeps Tab inside the dialog', async () => {
    await page.click('#open-danger');
    await page.getByRole('dialog').waitFor();
    const seen = new Set<string>();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      seen.add(await page.evaluate(() => document.activeElement?.closest('[role=dialog]') ? 'inside' : 'outside'));
    }
    expect([...seen]).toEqual(['inside']);
  });
});

describe('switch', () => {
  it('is reached with Tab and toggled with Space and Enter', async () => {
    const glow = page.getByRole('switch', { name: 'Cursor light' });
    for (let i = 0; i < 20 && (await activeId()) !== 'glow-switch'; i++) await page.keyboard.press('Tab');
    expect(await activeId()).toBe('glow-switch');
    expect(await glow.getAttribute('aria-checked')).toBe('true');
    await page.keyboard.press('Space');
    expect(await glow.getAttribute('aria-checked')).toBe('false');
    await page.keyboard.press('Enter');
    expect(await glow.getAttribute('aria-checked')).toBe('true');
  });

  it('does not react while disabled', async () => {
    const locked = page.getByRole('switch', { name: 'Locked' });
    await locked.click({ force: true });
    expect(await locked.getAttribute('aria-checked')).toBe('true');
    expect(await log()).toEqual([]);
  });
});

describe('segmented choice', () => {
  it('is one tab stop whose arrow keys choose the next and previous option', async () => {
    const group = page.getByRole('radiogroup', { name: 'Interface size' });
    const checked = () => group.locator('[aria-checked=true]').textContent();
    expect(await checked()).toBe('100%');
    await group.getByRole('radio', { name: '100%' }).focus();
    await page.keyboard.press('ArrowRight');
    expect(await checked()).toBe('110%');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    expect(await checked()).toBe('90%');
    await page.keyboard.press('ArrowLeft');
    expect(await checked()).toBe('150%');
    expect(await group.locator('[tabindex="0"]').count()).toBe(1);
  });
});

describe('two-step button', () => {
  it('arms on the first press and acts on the second', async () => {
    const button = page.getByRole('button', { name: 'Clear history' });
    await button.click();
    const armed = page.getByRole('button', { name: 'Confirm' });
    expect(await log()).toEqual([]);
    await armed.click();
    expect(await log()).toEqual(['cleared']);
    expect(await page.getByRole('button', { name: 'Clear history' }).count()).toBe(1);
  });
});

describe('a switch bound to a setting', () => {
  const toasts = () => page.getByRole('switch', { name: 'Notification pop-ups' });
  const checked = async () => (await toasts().getAttribute('aria-checked')) === 'true';
  const loaded = () => page.locator('main[data-settings=loaded]').waitFor();

  it('saves in the preview settings and reads them back, under address parameters', async () => {
    await loaded();
    expect(await checked()).toBe(true);
    await toasts().click();
    expect(await checked()).toBe(false);
    await page.waitForFunction(() => localStorage.getItem('quibos.preview.settings') === '{"notifications.toasts":false}');
    await page.reload();
    await loaded();
    expect(await checked()).toBe(false);
    await page.goto(`${page.url()}?set.notifications.toasts=true`);
    await loaded();
    expect(await checked()).toBe(true);
  });
});
