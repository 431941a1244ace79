// The Computer control section of Settings in the design preview, in
// Chromium: the capability report shared with the Claude window, the
// defaults shown without a write, what each control stores, the bullet
// that follows the commands switch, and Forget on a portal desktop only.

import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

/** The report this test's desktop gives, and a Forget the test answers (`__forget`). */
function script(backend: string) {
  type Json = Record<string, unknown>;
  const w = window as unknown as Json & { __forget: Json; __previewScript: Json };
  let answer: (value: unknown) => void = () => {};
  const forget = {
    released: false,
    answer: () => {
      forget.released = true;
      answer(null);
    },
  };
  w.__forget = forget;
  const portal = backend === 'portal';
  w.__previewScript = {
    computer_report: () => ({
      supported: true,
      session: { kind: portal ? 'wayland' : 'x11', desktop: portal ? 'GNOME' : null, xDisplay: portal ? null : ':0' },
      backend,
      backendLabel: portal ? 'Desktop portal (Wayland)' : 'X11 (XTEST)',
      items: [
        { id: 'screenshot', label: 'See the screen', available: true, via: portal ? 'Screenshot portal' : 'X11 GetImage (1280×800)', note: portal ? 'Your desktop may ask once whether QuibOS can take screenshots.' : null },
        { id: 'windows', label: 'List and switch windows', available: false, via: '—', note: "Your window manager doesn't publish a window list." },
      ],
      notes: portal ? [] : ['Dragging <b>works</b> here.'],
    }),
    computer_forget_approval: () => (forget.released ? null : new Promise((resolve) => (answer = resolve))),
  };
}

async function open(backend: string, stored: Record<string, unknown> = {}) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript((settings) => localStorage.setItem('quibos.preview.settings', settings), JSON.stringify({ 'welcome.seen': true, ...stored }));
  await page.addInitScript(script, backend);
  await page.goto(new URL('index.html?settings=computer', inject('previewUrl')).href);
  await section().locator('.cc-report').waitFor();
}

const section = () => page.locator('.wf[data-window-key="settings"] .settings-content');
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const writes = async () => (await calls()).filter((c) => c.name === 'settings_set').map((c) => [c.args.key, c.args.value]);
const choice = (group: string) =>
  section().getByRole('radiogroup', { name: group }).evaluate((element) => element.querySelector('[aria-checked="true"]')?.textContent ?? null);
const switchOn = (name: string) => section().getByRole('switch', { name, exact: true }).getAttribute('aria-checked');
const bullet = () => section().locator('[data-field="commands-bullet"]').textContent();

describe('the Computer control section', { timeout: 60_000 }, () => {
  it('shows the report and the defaults, and writes nothing until a control changes', async () => {
    await open('x11');
    const report = section().locator('.cc-report');
    expect(await report.locator('.cc-report__line').textContent()).toBe('AvailableUnknown desktop · X11· X11 (XTEST)');
    expect(await report.locator('.cc-item').evaluateAll((rows) => rows.map((row) => row.textContent))).toEqual([
      'See the screenX11 GetImage (1280×800)',
      "List and switch windowsYour window manager doesn't publish a window list.—",
    ]);
    // A note goes in as text.
    expect(await report.locator('.cc-notes li').textContent()).toBe('• Dragging <b>works</b> here.');
    expect(await section().locator('[data-field="notice"] p').textContent()).toBe(
      "Claude only controls the computer in Computer mode, one task at a time, and only while the bar at the top of the screen is showing. Stop ends the task immediately. Every action is checked in QuibOS's own code before it reaches your desktop, and everything Claude does is listed in Activity with a picture of where it acted. Nothing ever runs as an administrator.",
    );
    expect([
      await choice('Looking at the screen'),
      await choice('Clicking and typing'),
      await choice('Step limit per task'),
      await switchOn('Allow terminal commands'),
      await switchOn('Minimize QuibOS during tasks'),
      await switchOn('Pause on mouse movement'),
      await switchOn('Allow reading UI elements'),
    ]).toEqual(['Allow', 'Ask once per task', '60', 'false', 'true', 'true', 'true']);
    expect(await section().getByText('Always asks', { exact: true }).count()).toBe(1);
    expect(await section().locator('[data-field="file-access"] li').evaluateAll((items) => items.map((item) => item.textContent))).toEqual([
      '• Chat mode — Claude sees only the files you attach. Nothing else on this computer or your drive is sent.',
      "• Computer mode — Claude sees what's on the screen, so it can read any file you or it open in an app. Its screenshots are saved with the conversation on your drive (conversations) and are deleted with it.",
      '• Terminal commands — turned off. A command can read and change anything your user account can, so each one is shown to you in full before it runs.',
      "• QuibOS never gives Claude administrator rights, your passwords, your API key, or files outside what's on screen or attached.",
    ]);
    expect(await section().getByRole('button', { name: 'Forget' }).count()).toBe(0);
    await page.waitForTimeout(200);
    expect(await writes()).toEqual([]);
  });

  it('stores each choice as its value, the step limit as a number, and the bullet follows the switch at once', async () => {
    await open('x11');
    await section().getByRole('radio', { name: 'Ask each time' }).click();
    await section().getByRole('radio', { name: 'Ask every time' }).click();
    await section().getByRole('radio', { name: '150' }).click();
    await section().getByRole('switch', { name: 'Allow terminal commands', exact: true }).click();
    expect(await bullet()).toBe(
      '• Terminal commands — allowed, one approval each. A command can read and change anything your user account can, so each one is shown to you in full before it runs.',
    );
    await section().getByRole('switch', { name: 'Minimize QuibOS during tasks', exact: true }).click();
    await page.waitForFunction(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls.filter((c) => c.name === 'settings_set').length === 5);
    expect(await writes()).toEqual([
      ['computer.observe', 'ask'],
      ['computer.interact', 'ask'],
      ['computer.maxSteps', 150],
      ['computer.commands', true],
      ['computer.hideWindow', false],
    ]);
    expect(await choice('Step limit per task')).toBe('150');
  });

  it('shows stored values', async () => {
    await open('x11', { 'computer.observe': 'ask', 'computer.maxSteps': 20, 'computer.commands': true, 'computer.readUi': false });
    expect([await choice('Looking at the screen'), await choice('Step limit per task'), await switchOn('Allow reading UI elements')]).toEqual([
      'Ask each time',
      '20',
      'false',
    ]);
    expect(await bullet()).toContain('allowed, one approval each');
  });

  it('offers Forget on a portal desktop, once at a time, and says it is done', async () => {
    await open('portal');
    const forget = section().getByRole('button', { name: 'Forget' });
    await forget.click();
    expect(await forget.isDisabled()).toBe(true);
    await forget.click({ force: true });
    await page.evaluate(() => (window as unknown as { __forget: { answer: () => void } }).__forget.answer());
    await page.waitForFunction(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls.some((c) => c.name === 'notification_add'));
    expect(await forget.isDisabled()).toBe(false);
    const names = (await calls()).map((c) => c.name);
    expect(names.filter((name) => name === 'computer_forget_approval')).toHaveLength(1);
    const [note] = (await calls()).filter((c) => c.name === 'notification_add');
    expect([note?.args.title, note?.args.body, note?.args.level]).toEqual(['Approval forgotten', 'Your desktop will ask again next time.', 'success']);
    // "Check again" asks once more.
    await section().getByRole('button', { name: 'Check again' }).click();
    await page.waitForFunction(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls.filter((c) => c.name === 'computer_report').length === 2);
  });
});
