// The Files window in the design preview, in a real browser, over the
// preview's in-page tree: sorting, the icon grid's keys, type-ahead and
// opening, history, the typed path, filter and search, hidden files, and
// the Files settings reaching an open window.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

const MY_FILES = '/media/alex/QUIBOS/QuibOS/files';

const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const callsNamed = async (name: string) => (await calls()).filter((c) => c.name === name).map((c) => c.args);
const frame = () => page.locator('.wf[data-window-key="files"]');
const rowNames = () => frame().locator('.files-row .files-name').allTextContents();
const selected = () => frame().locator('[role="option"][aria-selected="true"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-path')));

/** Waits until the window has listed `path`. */
async function showing(path: string) {
  await frame().locator(`.files-app[data-folder="${path}"]:not([data-loading])`).waitFor();
}

/**
 * The preview's desktop with the Files window opened from the dock at My
 * files; `settings` are stored before the page loads, `script` answers
 * commands before the preview's own handlers.
 */
async function files(options: { settings?: Record<string, unknown>; clock?: boolean; width?: number } = {}) {
  page = await browser().newPage({ viewport: { width: options.width ?? 1440, height: 900 } });
  if (options.clock) await page.clock.install();
  await page.addInitScript((settings) => {
    localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true, ...settings }));
  }, options.settings ?? {});
  await page.goto(new URL('index.html', inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="files"]').click();
  await showing(MY_FILES);
  await frame().locator('[role="option"]').first().waitFor();
}

describe('Files window', { timeout: 90_000 }, () => {
  it('sorts by the clicked column with folders first, and follows type-ahead, opening and history', async () => {
    // The details pane would preview the selection too: here only opening asks.
    await files({ clock: true, settings: { 'files.details': false } });
    expect(await rowNames()).toEqual(['Documents', 'Music', 'Projects', 'archive.zip', 'holiday.jpg', 'readme.md', 'server.log']);
    expect(await frame().locator('.files-place[aria-current="true"]').getAttribute('data-place')).toBe('files');
    await page.screenshot({ path: join(resultsDir(), 'files-window.png') });
    await frame().locator('.files-sort[data-sort="name"]').click();
    expect(await rowNames()).toEqual(['Projects', 'Music', 'Documents', 'server.log', 'readme.md', 'holiday.jpg', 'archive.zip']);
    await frame().locator('.files-sort[data-sort="size"]').click();
    expect((await rowNames()).slice(3)).toEqual(['archive.zip', 'server.log', 'holiday.jpg', 'readme.md']);
    await frame().locator('.files-sort[data-sort="size"]').click();
    expect((await rowNames()).slice(3)).toEqual(['readme.md', 'holiday.jpg', 'server.log', 'archive.zip']);
    await frame().locator('.files-sort[data-sort="name"]').click();

    // "re" within 800 ms picks readme.md, a 500 KB text: previewed first, then shown in the editor.
    await frame().locator('.files-list').focus();
    await page.keyboard.press('r');
    await page.clock.runFor(300);
    await page.keyboard.press('e');
    expect(await selected()).toEqual([`${MY_FILES}/readme.md`]);
    await page.keyboard.press('Enter');
    await page.clock.runFor(200);
    expect(await callsNamed('files_preview')).toEqual([{ path: `${MY_FILES}/readme.md` }]);
    await frame().locator(`.files-editor[data-editor="${MY_FILES}/readme.md"]`).waitFor();
    expect(await callsNamed('files_open')).toEqual([]);
    await page.keyboard.press('Escape');
    await frame().locator('.files-editor').waitFor({ state: 'detached' });

    // A 2 MB text goes straight to the host's app.
    await frame().locator(`.files-row[data-path="${MY_FILES}/server.log"]`).dblclick();
    await page.clock.runFor(200);
    expect((await callsNamed('files_open')).at(-1)).toEqual({ path: `${MY_FILES}/server.log` });
    expect(await callsNamed('files_preview')).toHaveLength(1);

    // "p" a second later starts a new prefix: Projects, the first entry starting with "p".
    await frame().locator('.files-list').focus();
    await page.clock.runFor(1000);
    await page.keyboard.press('p');
    expect(await selected()).toEqual([`${MY_FILES}/Projects`]);
    await page.keyboard.press('Enter');
    await page.clock.runFor(200);
    await showing(`${MY_FILES}/Projects`);
    expect(await rowNames()).toEqual(['site', 'plan.md']);
    await page.keyboard.press('Alt+ArrowLeft');
    await page.clock.runFor(200);
    await showing(MY_FILES);
    expect(await frame().locator('[data-tool="forward"]').isEnabled()).toBe(true);
  });

  it('moves by the column count in the icon view and turns to the list when Settings says so', async () => {
    await files({ settings: { 'files.view': 'grid' } });
    const grid = frame().locator('.files-grid');
    const columns = Number(await grid.getAttribute('data-columns'));
    const width = await grid.evaluate((el) => el.clientWidth);
    expect(columns).toBe(Math.max(1, Math.floor((width - 16) / 124)));
    expect(columns).toBeGreaterThan(1);
    await frame().locator('.files-cell-icon[data-index="0"]').click();
    await page.keyboard.press('ArrowDown');
    expect(await frame().locator('.files-cell-icon[data-focused]').getAttribute('data-index')).toBe(String(columns));
    await page.keyboard.press('ArrowLeft');
    expect(await frame().locator('.files-cell-icon[data-focused]').getAttribute('data-index')).toBe(String(columns - 1));
    // The picture of an image comes from files_thumbnail, as an image.
    await frame().locator('.files-cell-icon[data-path$="holiday.jpg"] img.files-thumb').waitFor();
    expect((await callsNamed('files_thumbnail')).map((a) => a.path)).toEqual([`${MY_FILES}/holiday.jpg`]);

    // Settings › Files: "List" and "Icons" turn the open window at once.
    await page.locator('.dock [data-dock-key="settings"]').click();
    const settings = page.locator('.wf[data-window-key="settings"]');
    await settings.locator('.settings-nav [data-section="files"]').click();
    await settings.getByText('Browse your drive and this computer.').waitFor();
    await settings.getByRole('radio', { name: 'List' }).click();
    await frame().locator('.files-list').waitFor();
    await settings.getByRole('radio', { name: 'Icons' }).click();
    await frame().locator('.files-grid').waitFor();
    expect((await callsNamed('settings_set')).at(-1)).toEqual({ key: 'files.view', value: 'grid' });
  });

  it('goes to a typed path, filters, searches below the folder, and reloads for hidden files keeping the selection', async () => {
    await files();
    await page.evaluate(() => {
      (window as unknown as { __previewScript: Record<string, unknown> }).__previewScript = {
        files_search: () => new Promise((done) => setTimeout(() => done({ entries: [], truncated: false, cancelled: false, scanned: 1234 }), 50)),
      };
    });
    await frame().locator('.files-list').focus();
    await page.keyboard.press('Control+L');
    const field = frame().getByRole('textbox', { name: 'Folder path' });
    expect(await field.inputValue()).toBe(MY_FILES);
    await field.fill('  ~/Documents ');
    await field.press('Enter');
    await showing('/home/alex/Documents');
    expect(await rowNames()).toEqual(['cv.pdf', 'ideas.txt']);

    const filter = frame().getByPlaceholder('Filter · Enter searches subfolders');
    await filter.fill('zz');
    await frame().getByText('No items match “zz”').waitFor();
    await frame().getByText('Press Enter to search every subfolder too.').waitFor();
    await filter.press('Enter');
    await frame().getByText('Nothing named “zz”').waitFor();
    await frame().getByText('Searched 1,234 items below “Documents”.').waitFor();
    expect(await callsNamed('files_search')).toEqual([{ dir: '/home/alex/Documents', query: 'zz', showHidden: false }]);
    expect(await frame().locator('.files-crumb__results').textContent()).toBe('Results in');
    await filter.press('Escape');
    await frame().locator('.files-row').first().waitFor();

    // Ctrl+H stores the setting and reloads keeping what is still listed selected.
    await frame().locator('.files-row[data-path="/home/alex/Documents/ideas.txt"]').click();
    const lists = (await callsNamed('files_list')).length;
    await page.keyboard.press('Control+H');
    await page.waitForFunction((n) => (window as unknown as { __previewCalls: Call[] }).__previewCalls.filter((c) => c.name === 'files_list').length > n, lists);
    expect((await callsNamed('files_list')).at(-1)).toEqual({ path: '/home/alex/Documents', showHidden: true });
    expect((await callsNamed('settings_set')).at(-1)).toEqual({ key: 'files.showHidden', value: true });
    await showing('/home/alex/Documents');
    expect(await selected()).toEqual(['/home/alex/Documents/ideas.txt']);

    // At home the dotted file now shows, and hides again with Ctrl+H.
    await frame().locator('.files-place[data-place="home"]').click();
    await showing('/home/alex');
    await frame().locator('.files-row[data-path="/home/alex/.bashrc"]').waitFor();
    await frame().locator('.files-list').focus();
    await page.keyboard.press('Control+H');
    await frame().locator('.files-row[data-path="/home/alex/.bashrc"]').waitFor({ state: 'detached' });
  });
});
