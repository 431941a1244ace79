// One item in depth in the Files window of the design preview: the details
// pane's preview, the properties and "Open with" dialogs, the text editor
// with its saves, read-only forms and Markdown preview, the image viewer,
// and the Trash view.

import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { join } from 'node:path';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

const MY_FILES = '/media/alex/QUIBOS/QuibOS/files';
const DOCS = `${MY_FILES}/Documents`;
const PICTURES = '/home/alex/Pictures';

const callsNamed = (name: string) =>
  page.evaluate(
    (n) => (window as unknown as { __previewCalls: Call[] }).__previewCalls.filter((c) => c.name === n).map((c) => c.args),
    name,
  );
const notices = async () => (await callsNamed('notification_add')).map((args) => [args.title, args.body]);
const frame = () => page.locator('.wf[data-window-key="files"]');
const pane = () => frame().locator('.files-pane');
const dialog = () => page.locator('.q-modal');
const editor = () => frame().locator('.files-editor');
const row = (path: string) => frame().locator(`.files-row[data-path="${path}"]`);
const showing = (path: string) => frame().locator(`.files-app[data-folder="${path}"]:not([data-loading])`).waitFor();
/** The value of a labelled row of the properties dialog. */
const property = (label: string) => dialog().locator('.files-props__row').filter({ has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) }).locator('dd');

async function files(path = MY_FILES) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(() => {
    localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true }));
  });
  await page.goto(new URL('index.html', inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="files"]').click();
  await showing(MY_FILES);
  if (path !== MY_FILES) {
    await frame().locator('.files-list').focus();
    await page.keyboard.press('Control+L');
    await frame().getByRole('textbox', { name: 'Folder path' }).fill(path);
    await page.keyboard.press('Enter');
    await showing(path);
  }
}

/** Answers commands in the page before the preview's own handlers; each answer is a function's source. */
async function script(answers: Record<string, string>) {
  await page.evaluate((sources) => {
    const w = window as unknown as { __previewScript?: Record<string, unknown> };
    w.__previewScript ??= {};
    for (const [name, source] of Object.entries(sources)) w.__previewScript[name] = (0, eval)(`(${source})`);
  }, answers);
}

async function unscript(...names: string[]) {
  await page.evaluate((list) => {
    const w = window as unknown as { __previewScript?: Record<string, unknown> };
    for (const name of list) delete w.__previewScript?.[name];
  }, names);
}

const usbFolder = JSON.stringify({
  name: 'Documents',
  path: DOCS,
  kind: 'dir',
  isDir: true,
  mime: null,
  size: 0,
  modified: 1_700_000_000,
  accessed: 1_700_000_000,
  created: null,
  permissions: 'rwxr-xr-x',
  ownedByYou: true,
  writable: true,
  protection: 'none',
  linkTarget: null,
  location: {
    kind: 'quibos',
    label: 'STICK',
    mountPoint: '/media/alex/STICK',
    device: '/dev/sdb1',
    fsType: 'vfat',
    usb: true,
    removable: true,
    readOnly: false,
    freeBytes: 1,
    totalBytes: 2,
  },
});

describe('Files details, dialogs, editor and viewer', { timeout: 90_000 }, () => {
  it('previews 40 lines in the pane and words the properties of a file and of a USB folder', async () => {
    await files(DOCS);
    await script({
      files_preview: `(args) => ({ kind: 'text', mime: 'text/plain', size: 600, modified: 5, dataUrl: null,
        text: Array.from({ length: 45 }, (_, i) => 'line ' + (i + 1)).join('\\n'), truncated: false, editable: true })`,
      files_properties: `(args) => args.path.endsWith('notes.txt')
        ? { ...${usbFolder}, name: 'notes.txt', path: args.path, kind: 'file', isDir: false, mime: 'text/plain', size: 1536, permissions: 'rw-r--r--' }
        : ${usbFolder}`,
      files_folder_size: `() => new Promise((done) => (window.__size = done))`,
    });
    await row(`${DOCS}/notes.txt`).click();
    const text = pane().locator('.files-pane__text');
    await text.waitFor();
    const lines = (await text.textContent())!.split('\n');
    expect(lines).toHaveLength(40);
    expect(lines.at(-1)).toBe('line 40');
    expect(await callsNamed('files_preview')).toEqual([{ path: `${DOCS}/notes.txt` }]);
    await page.screenshot({ path: join(resultsDir(), 'files-details.png') });

    await pane().getByRole('button', { name: 'Properties' }).click();
    await property('Size').getByText('1.5 KB (1,536 bytes)').waitFor();
    expect(await dialog().locator('.q-modal__title, h2').first().textContent()).toBe('notes.txt');
    await dialog().getByRole('button', { name: 'Done' }).click();
    await dialog().waitFor({ state: 'detached' });

    // A folder counts its size afterwards; the count hit its cap.
    await frame().locator('.files-up, [data-tool="up"]').first().click();
    await showing(MY_FILES);
    await row(DOCS).click();
    await pane().getByRole('button', { name: 'Properties' }).click();
    await property('Size').getByText('Calculating…').waitFor();
    expect(await property('Stored on').textContent()).toBe('STICK — USB drive (vfat, /dev/sdb1)');
    // The dialog says "Calculating…" as it asks; the mock holds the answer once the call reaches it.
    await page.waitForFunction(() => typeof (window as unknown as { __size?: unknown }).__size === 'function');
    await page.evaluate(() => (window as unknown as { __size: (v: unknown) => void }).__size({ bytes: 3072, files: 4, folders: 0, truncated: true }));
    await property('Size').getByText('3.0 KB · 4 files, 0 folders (counting stopped early)').waitFor();
  });

  it('recommends apps with the default first, shows the whole catalogue without any, and runs terminal apps in the Terminal', async () => {
    await files(DOCS);
    await script({ files_open_with: '() => null' });
    await row(`${DOCS}/notes.txt`).click();
    await pane().getByRole('button', { name: 'Open with…' }).click();
    await dialog().getByText('Open “notes.txt” with…').waitFor();
    await dialog().getByText('Recommended for text').waitFor();
    const recommended = dialog().locator('[data-list="recommended"] .files-app-row');
    expect(await recommended.locator('.files-app-row__name').allTextContents()).toEqual(['Text Editor default', 'Firefox']);
    expect(await recommended.first().locator('.files-app-row__default').textContent()).toBe(' default');
    const search = dialog().getByPlaceholder('Search all apps');
    expect(await search.evaluate((field) => field === document.activeElement)).toBe(true);
    expect(await dialog().locator('[data-list="all"]').count()).toBe(0);
    await dialog().getByRole('button', { name: 'Show all apps' }).click();
    expect(await dialog().locator('[data-list="all"] .files-app-row').count()).toBe(3);
    await recommended.first().click();
    await dialog().waitFor({ state: 'detached' });
    await expect.poll(() => callsNamed('files_open_with')).toEqual([{ path: `${DOCS}/notes.txt`, appId: 'org.gnome.TextEditor.desktop' }]);
    await expect.poll(notices).toContainEqual(['Opening notes.txt', 'with Text Editor']);

    // Nothing recommended for a zip: the whole catalogue at once.
    await frame().locator('[data-tool="up"]').click();
    await showing(MY_FILES);
    await row(`${MY_FILES}/archive.zip`).click();
    await pane().getByRole('button', { name: 'Open with…' }).click();
    await dialog().getByPlaceholder('Search apps').waitFor();
    expect(await dialog().getByText(/^Recommended for/).count()).toBe(0);
    expect(await dialog().locator('[data-list="all"] .files-app-row__name').allTextContents()).toEqual(['Firefox', 'Text Editor', 'Htop']);
    await dialog().getByPlaceholder('Search apps').fill('zzz');
    await dialog().getByText('No apps match.').waitFor();
    await dialog().getByPlaceholder('Search apps').fill('');
    await dialog().locator('.files-app-row[data-app-id="htop.desktop"]').click();
    await page.locator('.wf[data-window-key="terminal"]').waitFor();
    await expect.poll(async () => (await callsNamed('terminal_spawn')).at(-1)).toMatchObject({
      appId: 'htop.desktop',
      file: `${MY_FILES}/archive.zip`,
    });
    expect(await callsNamed('files_open_with')).toHaveLength(1);
  });

  it('edits a text: the unsaved mark, Tab, a failed save that keeps the text, the close question, then a save', async () => {
    await files(DOCS);
    await row(`${DOCS}/notes.txt`).dblclick();
    await editor().waitFor();
    const area = editor().locator('textarea');
    await expect.poll(() => area.evaluate((field) => field === document.activeElement)).toBe(true);
    expect(await editor().locator('.files-editor__unsaved').count()).toBe(0);
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Tab');
    await page.keyboard.type('more');
    expect(await area.inputValue()).toBe('Sample text of notes.txt\n\tmore');
    expect(await area.evaluate((field) => field === document.activeElement)).toBe(true);
    expect(await editor().locator('.files-editor__unsaved').textContent()).toBe('●');
    expect(await editor().locator('.files-editor__foot').textContent()).toContain('2 lines');
    await editor().getByText('Ctrl+S to save · saved files are written safely (never half-written)').waitFor();

    const stale = 'This file changed on disk after you opened it. Reopen it to see the new version before saving.';
    await script({ files_save_text: `() => { throw new Error(${JSON.stringify(stale)}); }` });
    await page.keyboard.press('Control+S');
    await expect.poll(notices).toContainEqual(["Couldn't save", stale]);
    expect(await area.inputValue()).toBe('Sample text of notes.txt\n\tmore');
    expect(await editor().locator('.files-editor__unsaved').count()).toBe(1);

    await page.keyboard.press('Escape');
    await dialog().getByText('Close without saving?').waitFor();
    await dialog().getByText('Your changes to “notes.txt” haven\'t been saved.').waitFor();
    await dialog().getByRole('button', { name: 'Keep editing' }).waitFor();
    await dialog().getByRole('button', { name: 'Discard changes' }).waitFor();
    await dialog().getByRole('button', { name: 'Save and close' }).click();
    await expect.poll(async () => (await callsNamed('files_save_text')).length).toBe(2);
    await dialog().waitFor({ state: 'detached' });
    await expect.poll(async () => (await notices()).filter(([title]) => title === "Couldn't save")).toHaveLength(2);
    expect(await editor().count()).toBe(1);
    expect(await area.inputValue()).toBe('Sample text of notes.txt\n\tmore');

    // The preview's own handler saves; the time seen at opening goes with it.
    await unscript('files_save_text');
    const opened = (await callsNamed('files_preview')).length;
    expect(opened).toBeGreaterThan(0);
    // The notices of the failed saves cover the editor's top right for a while: clicks go to the buttons themselves.
    await editor().getByRole('button', { name: 'Save', exact: true }).dispatchEvent('click');
    await editor().locator('.files-editor__unsaved').waitFor({ state: 'detached' });
    const saves = await callsNamed('files_save_text');
    expect(saves.at(-1)).toMatchObject({ path: `${DOCS}/notes.txt`, content: 'Sample text of notes.txt\n\tmore' });
    expect(saves.at(-1)!.expectedModified).toBe(saves[0]!.expectedModified);
    expect(await editor().getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await editor().getByRole('button', { name: 'Close editor' }).dispatchEvent('click');
    await editor().waitFor({ state: 'detached' });
    await expect.poll(() => frame().locator('.files-list').evaluate((list) => list === document.activeElement)).toBe(true);
  });

  it('shows a truncated text read-only without Save, and a Markdown preview where nothing in the file acts', async () => {
    await files();
    const markdown = [
      '# Plan',
      '',
      '<img src="x" onerror="window.__pwned = 1">',
      '',
      '<script>window.__pwned = 2</script>',
      '',
      '![pic](data:image/svg+xml,<svg onload="window.__pwned=3"/>) [home](https://example.com) [bad](javascript:window.__pwned=4)',
    ].join('\n');
    await script({
      files_preview: `(args) => args.path.endsWith('server.log')
        ? { kind: 'text', mime: 'text/plain', size: 3145728, modified: 7, dataUrl: null, text: 'log line\\n', truncated: true, editable: false }
        : { kind: 'text', mime: 'text/markdown', size: 300, modified: 8, dataUrl: null, text: ${JSON.stringify(markdown)}, truncated: false, editable: true }`,
      open_external: '() => null',
    });
    await row(`${MY_FILES}/server.log`).click();
    await pane().getByRole('button', { name: 'View' }).click();
    await editor().getByText('first 1 MB, read-only').waitFor();
    expect(await editor().getByRole('button', { name: 'Save' }).count()).toBe(0);
    expect(await editor().locator('textarea').evaluate((field) => (field as HTMLTextAreaElement).readOnly)).toBe(true);
    await page.keyboard.press('Escape');
    await editor().waitFor({ state: 'detached' });

    await row(`${MY_FILES}/readme.md`).dblclick();
    await editor().waitFor();
    await expect.poll(() => editor().locator('textarea').evaluate((field) => field === document.activeElement)).toBe(true);
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\nmine');
    await editor().getByRole('button', { name: 'Preview' }).click();
    const rendered = editor().locator('.files-editor__preview');
    await rendered.locator('h1', { hasText: 'Plan' }).waitFor();
    expect(await rendered.locator('img, script, svg, [onerror]').count()).toBe(0);
    expect(await rendered.textContent()).toContain('<img src="x" onerror="window.__pwned = 1">');
    await rendered.getByText('bad').click();
    await rendered.getByText('home').click();
    await expect.poll(() => callsNamed('open_external')).toEqual([{ url: 'https://example.com' }]);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await editor().getByRole('button', { name: 'Source' }).click();
    expect(await editor().locator('textarea').inputValue()).toBe(`${markdown}\nmine`);
  });

  it('steps through five pictures wrapping around, shows the too-large text, and opens in the app', async () => {
    await files(PICTURES);
    await script({
      files_preview: `(args) => ({ kind: 'image', mime: 'image/png', size: 2048, modified: 1, truncated: false, editable: false, text: null,
        dataUrl: args.path.endsWith('cat.png') ? null : 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==' })`,
      files_open: '() => null',
    });
    await row(`${PICTURES}/sunset.webp`).dblclick();
    const viewer = frame().locator('.files-viewer');
    await viewer.locator('img.files-viewer__image').waitFor();
    expect(await viewer.locator('.files-viewer__position').textContent()).toBe('5 / 5 · 2.0 KB');
    await page.keyboard.press('ArrowRight');
    await viewer.locator('.files-viewer__position', { hasText: '1 / 5' }).waitFor();
    await viewer.getByText('This image is too large to show here (20 MB max). Open it with an app instead.').waitFor();
    expect(await viewer.getAttribute('data-viewer')).toBe(`${PICTURES}/cat.png`);
    await viewer.getByRole('button', { name: 'Open in app' }).click();
    await expect.poll(async () => (await callsNamed('files_open')).at(-1)).toEqual({ path: `${PICTURES}/cat.png` });
    await page.keyboard.press('ArrowLeft');
    await viewer.locator('.files-viewer__position', { hasText: '5 / 5' }).waitFor();
    await viewer.getByRole('button', { name: 'Next image' }).click();
    await viewer.getByRole('button', { name: 'Next image' }).click();
    await viewer.locator('.files-viewer__position', { hasText: '2 / 5' }).waitFor();
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  });
});

describe('Files Trash view', { timeout: 90_000 }, () => {
  async function trash() {
    await frame().locator('.files-place[data-place="trash"]').click();
    await frame().locator('.files-trash').waitFor();
  }
  const button = (name: string) => frame().locator('.files-trash__head').getByRole('button', { name });

  it('empties a Trash of 12 items after asking, and words unknown times', async () => {
    await files();
    await script({
      files_trash_list: `() => (window.__trash ??= Array.from({ length: 12 }, (_, i) => ({
        id: 't' + i, name: 'item ' + i, originalPath: '/home/alex/item ' + i, deletedAt: i === 0 ? 0 : Math.floor(Date.now() / 1000) - 600,
        isDir: false, size: i === 0 ? null : 2048 })))`,
      files_trash_purge: `() => { const n = window.__trash.length; window.__trash = []; return n; }`,
    });
    await trash();
    const rows = frame().locator('.files-trash__row');
    await expect.poll(() => rows.count()).toBe(12);
    expect(await rows.first().locator('.files-trash__when').textContent()).toBe('—');
    expect(await rows.first().locator('.files-trash__size').textContent()).toBe('—');
    expect(await rows.nth(1).locator('.files-trash__when').textContent()).toBe('10 min ago');
    expect(await rows.nth(1).locator('.files-trash__from').textContent()).toBe('/home/alex');
    await frame().getByText("Items from your USB drive stay in the drive's own Trash.").waitFor();
    expect(await button('Restore').isDisabled()).toBe(true);
    await button('Empty Trash').click();
    await dialog().getByText('Empty the Trash?').waitFor();
    await dialog().getByText("All 12 items in the Trash will be removed permanently. This can't be undone.").waitFor();
    await dialog().getByRole('button', { name: 'Empty Trash' }).click();
    await expect.poll(() => callsNamed('files_trash_purge')).toEqual([{ ids: null }]);
    await expect.poll(notices).toContainEqual(['Trash emptied', '']);
    await frame().getByText('The Trash is empty').waitFor();
    await frame().getByText('Deleted files wait here until you empty the Trash, so you can change your mind.').waitFor();
    expect(await button('Empty Trash').isDisabled()).toBe(true);
  });

  it('restores one item to its folder, and drops items another program removed from the selection', async () => {
    await files();
    await trash();
    const draft = frame().locator('.files-trash__row', { hasText: 'old draft.txt' });
    await draft.click();
    expect(await draft.getAttribute('aria-selected')).toBe('true');
    const listed = (await callsNamed('files_list')).length;
    await button('Restore').click();
    await expect.poll(notices).toContainEqual(['Restored 1 item', '']);
    expect(await callsNamed('files_trash_restore')).toEqual([{ ids: ['trash-1'] }]);
    // The change notice reloads the folder the item came from, which this window showed last.
    await expect.poll(async () => (await callsNamed('files_list')).slice(listed)).toContainEqual({ path: MY_FILES, showHidden: false });
    await draft.waitFor({ state: 'detached' });

    // Another program emptied the Trash: the failed restore's reload leaves nothing selected.
    const photos = frame().locator('.files-trash__row', { hasText: 'Photos 2019' });
    await photos.click();
    await script({
      files_trash_list: '() => []',
      files_trash_restore: `() => { throw new Error('It is no longer in the Trash.'); }`,
    });
    await button('Restore').click();
    await expect.poll(notices).toContainEqual(["Couldn't restore", 'It is no longer in the Trash.']);
    await photos.waitFor({ state: 'detached' });
    expect(await button('Restore').isDisabled()).toBe(true);
    expect(await button('Delete for good').isDisabled()).toBe(true);

    await frame().locator('.files-place[data-place="files"]').click();
    await showing(MY_FILES);
    await row(`${MY_FILES}/old draft.txt`).waitFor();
  });

  it('deletes selected items for good after asking', async () => {
    await files();
    await trash();
    await frame().locator('.files-trash__row', { hasText: 'old draft.txt' }).click();
    await frame().locator('.files-trash__row', { hasText: 'Photos 2019' }).click({ modifiers: ['Control'] });
    await button('Delete for good').click();
    await dialog().getByText('Delete 2 items for good?').waitFor();
    await dialog().getByText("These items will be removed permanently. This can't be undone.").waitFor();
    await dialog().getByRole('button', { name: 'Delete for good' }).click();
    await expect.poll(() => callsNamed('files_trash_purge')).toEqual([{ ids: ['trash-1', 'trash-2'] }]);
    await expect.poll(notices).toContainEqual(['Deleted 2 items for good', '']);
    await frame().getByText('The Trash is empty').waitFor();
  });
});
