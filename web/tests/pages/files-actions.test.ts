// What the Files window does to files, in the design preview over its
// in-page tree: delete refusals and confirmations, new folders named and
// renamed in place, the conflict question, job rows that cancel and keep
// their failures, and drops inside the page.

import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { join } from 'node:path';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

const MY_FILES = '/media/alex/QUIBOS/QuibOS/files';

const callsNamed = (name: string) =>
  page.evaluate(
    (n) => (window as unknown as { __previewCalls: Call[] }).__previewCalls.filter((c) => c.name === n).map((c) => c.args),
    name,
  );
const frame = () => page.locator('.wf[data-window-key="files"]');
const dialog = () => page.locator('.q-modal');
const row = (path: string) => frame().locator(`.files-row[data-path="${path}"]`);
const showing = (path: string) => frame().locator(`.files-app[data-folder="${path}"]:not([data-loading])`).waitFor();

async function files() {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(() => {
    localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true }));
  });
  await page.goto(new URL('index.html', inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="files"]').click();
  await showing(MY_FILES);
}

async function go(place: string, path: string) {
  await frame().locator(`.files-place[data-place="${place}"]`).click();
  await showing(path);
}

/** Drops drag data on an element as the page's own drag would, with Ctrl held or not. */
async function drop(selector: string, data: string, ctrlKey: boolean) {
  await frame()
    .locator(selector)
    .evaluate(
      (target, [text, ctrl]) => {
        const transfer = new DataTransfer();
        transfer.setData('application/x-quibos-paths', text as string);
        const init = { dataTransfer: transfer, bubbles: true, cancelable: true, ctrlKey: ctrl as boolean };
        target.dispatchEvent(new DragEvent('dragover', init));
        target.dispatchEvent(new DragEvent('drop', init));
      },
      [data, ctrlKey],
    );
}

describe('Files window actions', { timeout: 90_000 }, () => {
  it('refuses to delete a top-level folder and words each confirmation by place, count and kind', async () => {
    await files();
    await go('computer', '/');
    await row('/home').click();
    await row('/media').click({ modifiers: ['Control'] });
    await page.keyboard.press('Delete');
    await expect.poll(() => callsNamed('notification_add')).toEqual([
      { title: '“home” can\'t be deleted here', body: "It's a top-level folder.", level: 'warning', source: 'quibos' },
    ]);
    expect(await dialog().count()).toBe(0);

    // A folder on the USB drive goes to the drive's own Trash.
    await go('files', MY_FILES);
    await row(`${MY_FILES}/Documents`).click();
    await page.keyboard.press('Delete');
    expect(await dialog().locator('.q-modal__title').textContent()).toBe('Move “Documents” to the Trash?');
    expect(await dialog().locator('.files-dialog__text').allTextContents()).toEqual([
      "They'll go to your USB drive's own Trash, so nothing is copied to this computer. You can restore them from Trash.",
      'Folders are deleted with everything inside them.',
    ]);
    await dialog().getByRole('button', { name: 'Cancel' }).click();

    await go('home', '/home/alex');
    await row('/home/alex/Desktop').click();
    await row('/home/alex/Pictures').click({ modifiers: ['Control'] });
    await page.keyboard.press('Delete');
    expect(await dialog().locator('.q-modal__title').textContent()).toBe('Move 2 items to the Trash?');
    expect(await dialog().locator('.files-dialog__text').first().textContent()).toBe('You can restore them from Trash until you empty it.');
    await page.keyboard.press('Escape');
    await row('/home/alex/Documents').click();
    await page.keyboard.press('Shift+Delete');
    expect(await dialog().locator('.q-modal__title').textContent()).toBe('Delete “Documents” permanently?');
    expect(await dialog().locator('.files-dialog__text').first().textContent()).toBe("They'll be removed right away and can't be restored.");
    await dialog().getByRole('button', { name: 'Delete permanently' }).click();
    await row('/home/alex/Documents').waitFor({ state: 'detached' });
    expect(await callsNamed('files_delete')).toEqual([{ paths: ['/home/alex/Documents'] }]);
    expect(await callsNamed('files_trash')).toEqual([]);
  });

  it('names new folders after the ones there, renames in place, and asks about namesakes', async () => {
    await files();
    const newFolder = frame().locator('[data-tool="new-folder"]');
    for (const name of ['New folder', 'New folder 2']) {
      await newFolder.click();
      const field = frame().getByRole('textbox', { name: 'New name' });
      await field.waitFor();
      expect(await field.inputValue()).toBe(name);
      await field.press('Escape');
    }
    await newFolder.click();
    const field = frame().getByRole('textbox', { name: 'New name' });
    await field.waitFor();
    expect(await field.evaluate((el: HTMLInputElement) => el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0))).toBe('New folder 3');
    expect((await callsNamed('files_create_folder')).at(-1)).toEqual({ parent: MY_FILES, name: 'New folder 3' });
    await field.fill('Drafts');
    await field.press('Enter');
    await row(`${MY_FILES}/Drafts`).waitFor();
    expect(await callsNamed('files_rename')).toEqual([{ path: `${MY_FILES}/New folder 3`, newName: 'Drafts' }]);
    await expect.poll(async () => frame().locator('[aria-selected="true"]').getAttribute('data-path')).toBe(`${MY_FILES}/Drafts`);

    // readme.md pasted into Projects twice: the second time it is there already.
    await row(`${MY_FILES}/readme.md`).click();
    await page.keyboard.press('Control+C');
    await frame().locator('.files-status__clipboard').getByText('1 on clipboard').waitFor();
    await row(`${MY_FILES}/Projects`).dblclick();
    await showing(`${MY_FILES}/Projects`);
    await page.keyboard.press('Control+V');
    await row(`${MY_FILES}/Projects/readme.md`).waitFor();
    await page.keyboard.press('Control+V');
    expect(await dialog().locator('.q-modal__title').textContent()).toBe('“readme.md” already exists in “Projects”');
    expect(await dialog().locator('.files-dialog__text').textContent()).toBe(
      'Keep both gives the new item a new name like “report (2).pdf”. Replace overwrites files and merges folders.',
    );
    await dialog().getByRole('button', { name: 'Skip it' }).waitFor();
    await dialog().getByRole('button', { name: 'Keep both' }).click();
    await row(`${MY_FILES}/Projects/readme (2).md`).waitFor();
    expect((await callsNamed('files_transfer')).map((a) => a.policy)).toEqual(['skip', 'keepBoth']);
    // The created copy is selected once the folder reloads.
    await expect.poll(async () => frame().locator('[aria-selected="true"]').getAttribute('data-path')).toBe(`${MY_FILES}/Projects/readme (2).md`);

    // Duplicate in the same folder makes the next free name and asks nothing.
    await row(`${MY_FILES}/Projects/readme.md`).click({ button: 'right' });
    const menu = page.getByRole('menu');
    await page.screenshot({ path: join(resultsDir(), 'files-item-menu.png') });
    await menu.getByRole('menuitem', { name: 'Duplicate' }).click();
    await row(`${MY_FILES}/Projects/readme (3).md`).waitFor();
    expect(await dialog().count()).toBe(0);
  });

  it('cancels a job only once it has started, keeps failed items in their row, and takes only well-formed drops', async () => {
    await files();
    await page.evaluate(() => {
      const w = window as unknown as Record<string, unknown> & { __previewScript: Record<string, unknown> };
      w.__previewScript = {
        files_conflicts: () => [],
        files_transfer: (args: Record<string, unknown>, emit: (v: unknown) => void) =>
          new Promise((resolve) => {
            w.__answered = ((w.__answered as number | undefined) ?? 0) + 1;
            w.__start = () => emit({ type: 'started', jobId: 42 });
            w.__finish = (more: Record<string, unknown>) =>
              resolve({ jobId: 42, op: args.op, done: 0, skipped: 0, failures: [], cancelled: false, created: [], bytes: 0, ...more });
          }),
      };
    });
    const answered = (n: number) => page.waitForFunction((count) => (window as unknown as { __answered?: number }).__answered === count, n);
    const run = (name: string, arg?: unknown) =>
      page.evaluate(([n, a]) => ((window as unknown as Record<string, (x: unknown) => void>)[n as string]!)(a), [name, arg] as const);

    // Malformed drag data starts nothing: the first call is the well-formed drop's below.
    for (const data of ['not json', '{"paths":["/a"]}', '["relative/path"]', '[]', '[1]']) {
      await drop(`.files-row[data-path="${MY_FILES}/Music"]`, data, false);
    }

    // A drop on the Projects row leaves Projects out and copies with Ctrl.
    await drop(`.files-row[data-path="${MY_FILES}/Projects"]`, JSON.stringify([`${MY_FILES}/readme.md`, `${MY_FILES}/Projects`]), true);
    await expect.poll(() => callsNamed('files_transfer')).toHaveLength(1);
    expect(await callsNamed('files_conflicts')).toEqual([{ sources: [`${MY_FILES}/readme.md`], dest: `${MY_FILES}/Projects` }]);
    expect((await callsNamed('files_transfer'))[0]).toMatchObject({ op: 'copy', sources: [`${MY_FILES}/readme.md`], dest: `${MY_FILES}/Projects` });
    const job = frame().locator('.files-job');
    await job.waitFor();
    expect(await job.locator('.files-job__line').textContent()).toBe('Copying “readme.md” to “Projects”');
    await answered(1);
    await job.getByRole('button', { name: 'Cancel' }).click();
    await run('__start');
    await job.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => callsNamed('files_cancel_job')).toEqual([{ jobId: 42 }]);
    await run('__finish', { cancelled: true });
    await job.locator('.files-job__status').getByText('Cancelled — nothing half-copied was left behind').waitFor();
    await job.waitFor({ state: 'detached' });

    // Without Ctrl a drop moves; a failed item stays listed in its row.
    await drop(`.files-row[data-path="${MY_FILES}/Music"]`, JSON.stringify([`${MY_FILES}/server.log`, `${MY_FILES}/archive.zip`]), false);
    await expect.poll(async () => (await callsNamed('files_transfer')).length).toBe(2);
    expect((await callsNamed('files_transfer'))[1]).toMatchObject({ op: 'move', dest: `${MY_FILES}/Music` });
    await answered(2);
    await run('__start');
    await run('__finish', { done: 1, failures: [{ path: `${MY_FILES}/archive.zip`, message: 'The drive is full.' }] });
    await job.locator('.files-job__status').getByText("1 done · 1 couldn't be moved").waitFor();
    await job.getByRole('button', { name: '1 problem' }).click();
    expect(await job.locator('.files-job__failures li').allTextContents()).toEqual(['archive.zip — The drive is full.']);
    await job.getByRole('button', { name: 'Dismiss' }).click();
    await job.waitFor({ state: 'detached' });
  });
});
