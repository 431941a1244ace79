// The control bar page in a real browser. `?live` runs the page's live
// model over the design preview, with the task's status and the button
// commands scripted here and its events sent as the window event
// "computer"; without it the page shows its demonstrations.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

const idleStatus = { active: true, conversationId: 'c1', state: 'running', step: 1, current: null, approval: null, backend: 'X11', note: null };

const approval = (requestId: string, canTrustTask = true) => ({
  requestId,
  stepId: 'toolu_1',
  tool: 'left_click',
  summary: 'Click “Save” in the dialog',
  category: 'interact',
  warning: null,
  thumb: null,
  canTrustTask,
});

const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls ?? []);
const callsOf = async (name: string) => (await calls()).filter((c) => c.name === name).map((c) => JSON.stringify(c.args));
const emit = (payload: unknown) =>
  page.evaluate((p) => (window as unknown as { __previewEmit: (e: string, p: unknown) => void }).__previewEmit('computer', p), payload);
const statusText = () => page.locator('.bar-status').textContent();
const titleText = () => page.locator('.bar-title').textContent();
const buttons = () => page.locator('.bar-approval__buttons button').allTextContents();
const shot = (name: string) => page.screenshot({ path: join(resultsDir(), `overlay-${name}.png`) });

/**
 * Opens the bar with the task status `status`. The scripted commands answer
 * as a running task does: a pause or resume changes the status that
 * `computer_state` gives and answers true. A live bar is ready once it
 * shows `line`, the status line of its caught-up status.
 */
async function openBar(search: string, status: Record<string, unknown> = idleStatus, options: { clock?: boolean; line?: string } = {}) {
  page = await browser().newPage({ viewport: { width: 620, height: 360 } });
  if (options.clock) await page.clock.install();
  await page.addInitScript((initial) => {
    const w = window as unknown as Record<string, unknown>;
    w.__status = initial;
    w.__previewScript = {
      computer_state: () => w.__status,
      computer_pause: (args: { paused: boolean }) => {
        w.__status = { ...(w.__status as object), state: args.paused ? 'paused' : 'running', note: args.paused ? 'Paused by you.' : null };
        return true;
      },
      computer_stop: () => true,
      computer_show_main: () => null,
      computer_decide: () => true,
    };
  }, status);
  await page.goto(new URL(`overlay.html${search}`, inject('previewUrl')).href);
  await page.locator('.bar-status').waitFor();
  if (search.startsWith('?live')) await expect.poll(statusText).toBe(options.line ?? 'Working');
}

describe('control bar, live', () => {
  it('catches up with the task status once loaded', async () => {
    await openBar('?live', { ...idleStatus, state: 'waiting', step: 4, current: 'Click “Save” in the dialog', approval: approval('ask3') }, {
      line: 'Needs your OK · Click “Save” in the dialog',
    });
    await page.locator('.bar-approval').waitFor();
    expect(await titleText()).toBe('Claude is using your computer · step 4');
    expect(await statusText()).toBe('Needs your OK · Click “Save” in the dialog');
    expect(await page.locator('.bar-approval__summary').textContent()).toBe('Click “Save” in the dialog');
    expect(await callsOf('computer_state')).toEqual(['{}']);
  });

  it('labels each state, with the step in the title', async () => {
    await openBar('?live');
    const labels: [string, string][] = [
      ['idle', 'Ready'],
      ['starting', 'Connecting to your desktop…'],
      ['running', 'Working'],
      ['paused', 'Paused'],
      ['waiting', 'Needs your OK'],
      ['finished', 'Done'],
      ['stopped', 'Stopped'],
      ['failed', 'Stopped with a problem'],
    ];
    for (const [state, label] of labels) {
      await emit({ type: 'state', state, step: 2, note: null });
      await expect.poll(statusText).toBe(label);
      expect(await page.locator('.bar-status').getAttribute('title')).toBe(label);
    }
    expect(await titleText()).toBe('Claude is using your computer · step 2');
    // Step 0: the bare title.
    await emit({ type: 'state', state: 'running', step: 0, note: null });
    await expect.poll(titleText).toBe('Claude is using your computer');
  });

  it('shows the note in place of the label, in amber while paused', async () => {
    await openBar('?live');
    await emit({ type: 'state', state: 'paused', step: 3, note: 'Paused by you.' });
    await expect.poll(statusText).toBe('Paused by you.');
    const colour = await page.locator('.bar-status').evaluate((el) => getComputedStyle(el).color);
    expect(colour).toBe('rgb(245, 158, 11)');
    // No pulsing halo while paused.
    expect(await page.locator('.bar-mark__halo').count()).toBe(0);
    await shot('paused-live');
    await emit({ type: 'state', state: 'running', step: 3, note: null });
    await expect.poll(statusText).toBe('Working');
    expect(await page.locator('.bar-mark__halo').count()).toBe(1);
  });

  it('takes the current step from running and waiting steps only', async () => {
    await openBar('?live');
    const step = (summary: string, status: string) => ({
      type: 'step',
      id: 'toolu_1',
      tool: 'left_click',
      summary,
      category: 'interact',
      status,
      detail: null,
      thumb: null,
    });
    await emit(step('Open Files', 'running'));
    await expect.poll(statusText).toBe('Working · Open Files');
    for (const status of ['done', 'failed', 'denied', 'skipped']) await emit(step(`Ignored ${status}`, status));
    await emit({ type: 'chat', event: { type: 'text', index: 0, text: 'hi' } });
    expect(await statusText()).toBe('Working · Open Files');
    await emit(step('Click “Save”', 'waiting'));
    await expect.poll(statusText).toBe('Working · Click “Save”');
  });

  it('keeps the panel for the approval of another id and closes it for its own', async () => {
    await openBar('?live');
    await emit({ type: 'approval', approval: approval('ask7') });
    await page.locator('.bar-approval').waitFor();
    await emit({ type: 'approvalDone', requestId: 'ask6' });
    await emit({ type: 'state', state: 'waiting', step: 1, note: null });
    await expect.poll(statusText).toBe('Needs your OK');
    expect(await page.locator('.bar-approval').count()).toBe(1);
    await emit({ type: 'approvalDone', requestId: 'ask7' });
    await page.locator('.bar-approval').waitFor({ state: 'detached' });
  });

  it('offers "Allow for this task" only when the task can trust such steps', async () => {
    await openBar('?live');
    await emit({ type: 'approval', approval: approval('ask1', true) });
    await expect.poll(buttons).toEqual(['Allow', 'Allow for this task', "Don't allow"]);
    await emit({ type: 'approval', approval: approval('ask2', false) });
    await expect.poll(buttons).toEqual(['Allow', "Don't allow"]);
  });

  it('keeps the approval buttons shut for 600 ms after each new request', async () => {
    await openBar('?live', idleStatus, { clock: true });
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await emit({ type: 'approval', approval: approval('ask7') });
    const allow = page.getByRole('button', { name: 'Allow', exact: true });
    await allow.waitFor();
    await page.clock.runFor(590);
    await allow.click({ force: true });
    expect(await allow.isDisabled()).toBe(true);
    expect(await callsOf('computer_decide')).toEqual([]);
    await page.clock.runFor(100);
    await expect.poll(() => allow.isDisabled()).toBe(false);
    await allow.click();
    expect(await callsOf('computer_decide')).toEqual(['{"requestId":"ask7","decision":"allow","reason":null}']);

    // A new request shuts them again; its own answer names it.
    await emit({ type: 'approval', approval: approval('ask8') });
    await page.clock.runFor(100);
    await expect.poll(() => allow.isDisabled()).toBe(true);
    await page.getByRole('button', { name: "Don't allow" }).click({ force: true });
    await page.clock.runFor(600);
    await page.getByRole('button', { name: "Don't allow" }).click();
    await page.getByRole('button', { name: 'Allow for this task' }).click();
    expect(await callsOf('computer_decide')).toEqual([
      '{"requestId":"ask7","decision":"allow","reason":null}',
      '{"requestId":"ask8","decision":"deny","reason":null}',
      '{"requestId":"ask8","decision":"allowTask","reason":null}',
    ]);
  });

  it('pauses, then offers Resume at once; resumes the same way', async () => {
    await openBar('?live');
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    expect(await statusText()).toBe('Paused by you.');
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    expect(await statusText()).toBe('Working');
    expect(await callsOf('computer_pause')).toEqual(['{"paused":true}', '{"paused":false}']);
  });

  it('stops the task and shows QuibOS', async () => {
    await openBar('?live');
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Show QuibOS' }).click();
    await expect.poll(async () => (await calls()).map((c) => c.name).filter((n) => n.startsWith('computer_'))).toEqual([
      'computer_state',
      'computer_stop',
      'computer_show_main',
    ]);
    expect(await page.getByRole('button', { name: 'Show QuibOS' }).getAttribute('title')).toBe('Show QuibOS');
  });

  it('leaves its view alone when the commands fail', async () => {
    await openBar('?live');
    await page.evaluate(() => {
      const script = (window as unknown as { __previewScript: Record<string, () => unknown> }).__previewScript;
      for (const name of ['computer_pause', 'computer_stop', 'computer_show_main', 'computer_state']) {
        script[name] = () => {
          throw new Error('Not available');
        };
      }
    });
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(async () => (await calls()).filter((c) => c.name === 'computer_stop').length).toBe(1);
    expect(await statusText()).toBe('Working');
    expect(await page.getByRole('button', { name: 'Pause' }).count()).toBe(1);
  });

  it.each([
    ['', '139 92 246'],
    ['&set.appearance.accent=cyan', '34 211 238'],
    ['&set.appearance.accent=theme', '139 92 246'],
    ['&set.appearance.accent=chartreuse', '139 92 246'],
  ])('colours its accent by the setting (%s)', async (search, accent) => {
    await openBar(`?live${search}`);
    await expect.poll(() => page.evaluate(() => document.documentElement.style.getPropertyValue('--accent'))).toBe(accent);
  });

  it('has no context menu', async () => {
    await openBar('?live');
    const prevented = await page.locator('.bar-title').evaluate((el) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      el.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(true);
  });
});

describe('control bar, demonstrations', () => {
  it.each([
    ['', 'Working · Open the Downloads folder in Files', 'Pause', null],
    ['?demo=paused', 'Paused by you.', 'Resume', null],
    ['?demo=approval', 'Needs your OK · Click “Save” in the dialog', 'Pause', 'Mouse / keyboard'],
    ['?demo=risky', 'Needs your OK · Run a command: rm -r ~/Downloads/old-reports', 'Pause', 'Needs extra care'],
  ])('%s', async (search, line, pauseLabel, badge) => {
    await openBar(search);
    expect(await statusText()).toBe(line);
    expect(await page.getByRole('button', { name: pauseLabel, exact: true }).count()).toBe(1);
    expect(await page.locator('.bar-badge').count()).toBe(badge ? 1 : 0);
    if (badge) expect(await page.locator('.bar-badge').textContent()).toBe(badge);
    // Outside the program nothing reads the task's status.
    expect(await callsOf('computer_state')).toEqual([]);
    // The window's own size: the strip, or the strip with the panel.
    await page.setViewportSize({ width: 620, height: badge ? 360 : 60 });
    await shot(`demo-${search.replace('?demo=', '') || 'running'}`);
  });

  it('shows the risky step with its warning and without "Allow for this task"', async () => {
    await openBar('?demo=risky');
    expect(await page.locator('.bar-approval__warning').textContent()).toBe('This command deletes files. They will not go to the Trash.');
    expect(await buttons()).toEqual(['Allow', "Don't allow"]);
    expect(await page.locator('.bar-approval img').count()).toBe(0);
  });

  it('shows the approval with its picture', async () => {
    await openBar('?demo=approval');
    expect(await page.getByRole('img', { name: 'Where Claude will act' }).count()).toBe(1);
    const box = await page.locator('.bar-approval__thumb').boundingBox();
    expect(box?.height).toBe(170);
    expect(box!.width).toBeLessThanOrEqual(270);
  });
});
