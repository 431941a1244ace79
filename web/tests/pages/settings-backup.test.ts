// Settings › Backup & restore in the design preview, in a real browser: the
// checks of a new backup (FAT32, no estimate), the progress lines, the
// badges of the listed backups, the restore dialog's bullets and its
// outcomes.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

/** Opens Settings at the backup section, with a script run before the page's own. */
async function backupSection(script?: () => void) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 }, timezoneId: 'UTC', locale: 'en-US' });
  await page.addInitScript(() => localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true })));
  if (script) await page.addInitScript(script);
  await page.goto(new URL('index.html?settings=backup', inject('previewUrl')).href);
  await section().locator('.settings-head__title', { hasText: 'Backup & restore' }).waitFor();
}

const section = () => page.locator('.wf[data-window-key="settings"] .settings-content');
const backUpNow = () => section().getByRole('button', { name: 'Back up now', exact: true });
const includeSwitch = (label: string) => section().getByRole('switch', { name: `Include ${label}`, exact: true });
const card = (index: number) => section().locator('.settings-backup__card').nth(index);
const dialog = () => page.getByRole('dialog', { name: 'Restore this backup?' });
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);

async function shot(name: string) {
  await page.evaluate(() => document.fonts.ready);
  // Only the animations that end (the wallpaper's never do).
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => null)),
    ),
  );
  await page.screenshot({ path: join(resultsDir(), `${name}.png`) });
}

describe('Backup & restore', { timeout: 90_000 }, () => {
  it('warns of FAT32 and holds the backup back while 5 GB of My files are chosen', async () => {
    await backupSection(() => {
      (window as unknown as { __previewScript: Record<string, () => unknown> }).__previewScript = {
        backup_estimate: () => ({
          database: 3 * 1024 ** 2,
          conversations: 1024 ** 2,
          themes: 0,
          plugins: 0,
          files: 5 * 1024 ** 3,
          freeBytes: 100 * 1024 ** 3,
          fat32: true,
        }),
      };
    });
    await section().locator('[data-field="hint"]').waitFor();
    expect(await section().locator('[data-field="hint"]').textContent()).toBe('about 4.0 MB before compression');
    expect(await section().locator('[data-size="files"]').textContent()).toBe('5.0 GB');
    expect(await backUpNow().isEnabled()).toBe(true);
    await includeSwitch('My files').click();
    await section().locator('[data-field="fat32"]').waitFor();
    expect(await section().locator('[data-field="fat32"]').textContent()).toBe(
      "This drive uses FAT32, which can't hold a file over 4 GB. Leave out My files, or back them up separately by copying them in Files.",
    );
    expect(await section().locator('[data-field="no-space"]').count()).toBe(0);
    expect(await backUpNow().isDisabled()).toBe(true);
    await shot('settings-backup-fat32');
    await includeSwitch('My files').click();
    expect(await section().locator('[data-field="fat32"]').count()).toBe(0);
    expect(await backUpNow().isEnabled()).toBe(true);
  });

  it('shows no sizes, hint or warning without an estimate, and still backs up', async () => {
    await backupSection(() => {
      (window as unknown as { __previewScript: Record<string, () => unknown> }).__previewScript = {
        backup_estimate: () => {
          throw 'the drive is gone';
        },
      };
    });
    await card(0).waitFor();
    expect(await section().locator('[data-size]:not([data-size="database"])').count()).toBe(0);
    expect(await section().locator('[data-size="database"]').textContent()).toBe('—');
    expect(await section().locator('[data-field="hint"]').count()).toBe(0);
    await includeSwitch('My files').click();
    expect(await section().locator('[data-field="fat32"], [data-field="no-space"]').count()).toBe(0);
    expect(await backUpNow().isEnabled()).toBe(true);
  });

  it('shows each progress line of a backup, then the new manual backup first', async () => {
    await backupSection(() => {
      const w = window as unknown as Record<string, unknown>;
      w.__previewScript = {
        backup_create: (args: Record<string, unknown>, emit: (value: unknown) => void) =>
          new Promise((resolve) => {
            w.__emit = emit;
            w.__finish = () =>
              resolve({
                name: 'quibos-backup-2026-12-19-120000.zip',
                path: '/media/alex/QUIBOS/QuibOS/backups/quibos-backup-2026-12-19-120000.zip',
                size: 2048,
                location: 'drive',
                manifest: null,
                error: null,
                note: args.note,
              });
          }),
      };
    });
    await card(0).waitFor();
    await section().getByRole('textbox').fill('   before the update   ');
    await backUpNow().click();
    const line = section().locator('.settings-backup__progress-line');
    const bar = section().locator('[data-field="progress"] .q-progress__fill');
    const cases: [unknown, string, string | null][] = [
      [{ phase: 'database', doneBytes: 0, totalBytes: 0, current: 'Database' }, 'Copying the database…', '4%'],
      [{ phase: 'files', doneBytes: 25, totalBytes: 100, current: 'themes/dusk.json' }, 'Packing themes/dusk.json…', '25%'],
      [{ phase: 'files', doneBytes: 200, totalBytes: 100, current: '' }, 'Packing files…', '100%'],
      [{ phase: 'done', doneBytes: 100, totalBytes: 100, current: '' }, 'Finishing…', null],
      [{ phase: 'other', doneBytes: 0, totalBytes: 0, current: '' }, 'Working…', null],
    ];
    await page.waitForFunction(() => typeof (window as unknown as { __emit?: unknown }).__emit === 'function');
    for (const [event, text, width] of cases) {
      await page.evaluate((value) => (window as unknown as { __emit: (v: unknown) => void }).__emit(value), event);
      await section().locator('.settings-backup__progress-line', { hasText: text }).waitFor();
      expect(await line.textContent()).toBe(text);
      if (width !== null) expect(await bar.evaluate((element) => (element as HTMLElement).style.width)).toBe(width);
    }
    expect(await backUpNow().isDisabled()).toBe(true);
    await page.evaluate(() => (window as unknown as { __finish: () => void }).__finish());
    await section().locator('.settings-backup__progress').waitFor({ state: 'detached' });
    const created = (await calls()).filter((c) => c.name === 'backup_create');
    expect(created.map((c) => [c.args.note, c.args.include])).toEqual([
      ['before the update', { conversations: true, themes: true, plugins: true, keyVault: true, files: false }],
    ]);
    expect(await section().getByRole('textbox').inputValue()).toBe('');
  });

  it('badges each backup by its kind and place, and offers only what each can do', async () => {
    await backupSection(() => {
      const w = window as unknown as Record<string, unknown>;
      const made = (createdAt: number, kind: string) => ({
        formatVersion: 1,
        appVersion: '0.1.0',
        createdAt,
        schemaVersion: 4,
        kind,
        include: { conversations: true, themes: false, plugins: false, keyVault: false, files: false },
        fileCount: 3,
        totalBytes: 100,
        note: '',
      });
      const entry = (name: string, location: string, manifest: unknown, error: string | null = null) => ({
        name,
        path: `/media/alex/QUIBOS/QuibOS/${location === 'drive' ? 'backups' : 'files/Backups'}/${name}`,
        size: 1536,
        location,
        manifest,
        error,
      });
      w.__previewScript = {
        backups_list: () => [
          entry('a.zip', 'drive', made(1766145600, 'manual')),
          entry('b.zip', 'drive', made(1766059200, 'automatic')),
          entry('c.zip', 'drive', made(1765972800, 'before-restore')),
          entry('d.zip', 'files', made(1765886400, 'custom')),
          entry('e.zip', 'drive', null, "that zip isn't a QuibOS backup (no quibos-backup.json)"),
        ],
      };
    });
    await card(4).waitFor();
    expect(await section().locator('.q-section-heading', { hasText: 'Your backups' }).textContent()).toBe('Your backups5 found');
    const badges = await section()
      .locator('.settings-backup__card')
      .evaluateAll((cards) => cards.map((c) => [...c.querySelectorAll('.q-badge')].map((b) => `${b.textContent}:${b.className.split('--')[1]}`)));
    expect(badges).toEqual([['manual:accent'], ['automatic:neutral'], ['safety copy:neutral'], ['custom:neutral', 'in My files:neutral'], ["can't be read:bad"]]);
    const buttons = await section()
      .locator('.settings-backup__card')
      .evaluateAll((cards) => cards.map((c) => [...c.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent)));
    expect(buttons).toEqual([
      ['Restore', 'Copy to My files › Backups', 'Delete'],
      ['Restore', 'Copy to My files › Backups', 'Delete'],
      ['Restore', 'Copy to My files › Backups', 'Delete'],
      ['Restore', 'Delete'],
      ['Delete'],
    ]);
    expect(await card(4).locator('[data-field="title"]').textContent()).toBe('e.zip');
    expect(await card(4).locator('[data-field="detail"]').textContent()).toBe("that zip isn't a QuibOS backup (no quibos-backup.json)");
    expect(await card(0).locator('[data-field="detail"]').textContent()).toMatch(/^1\.5 KB · settings, conversations · /);
    await shot('settings-backup-list');
  });

  it('lists the API key bullet only for a backup with the key vault, and restores', async () => {
    await backupSection(() => {
      const w = window as unknown as Record<string, unknown>;
      const entry = (name: string, createdAt: number, keyVault: boolean) => ({
        name,
        path: `/media/alex/QUIBOS/QuibOS/backups/${name}`,
        size: 1024,
        location: 'drive',
        manifest: {
          formatVersion: 1,
          appVersion: '0.1.0',
          createdAt,
          schemaVersion: 4,
          kind: 'manual',
          include: { conversations: true, themes: true, plugins: false, keyVault, files: false },
          fileCount: 3,
          totalBytes: 100,
          note: 'a note',
        },
        error: null,
      });
      w.__previewScript = {
        backups_list: () => [entry('with.zip', 1766145600, true), entry('without.zip', 1766059200, false)],
        backup_restore: (args: Record<string, unknown>, emit: (value: unknown) => void) => {
          emit({ phase: 'restoring', doneBytes: 0, totalBytes: 0, current: '' });
          return {
            restoredFrom: args.path === '/media/alex/QUIBOS/QuibOS/backups/with.zip' ? 1766145600 : 0,
            safetyBackup: 'quibos-backup-2026-12-19-174401.zip',
            included: { conversations: true, themes: true, plugins: false, keyVault: true, files: false },
          };
        },
      };
    });
    await card(1).waitFor();
    const bullets = () => dialog().locator('li').allTextContents();
    await card(1).getByRole('button', { name: 'Restore' }).click();
    expect(await dialog().locator('[data-field="restore-lead"]').textContent()).toBe(
      'QuibOS goes back to how it was on 12/18/2025, 12:00:00 PM: settings, conversations, themes. Anything newer in those parts is replaced.',
    );
    expect(await bullets()).toEqual([
      '• Your current data is backed up first, so you can undo this.',
      "• Parts the backup doesn't include are left as they are.",
      '• Claude must not be working, and no file copies may be running.',
    ]);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    await card(0).getByRole('button', { name: 'Restore' }).click();
    expect(await bullets()).toEqual([
      '• Your current data is backed up first, so you can undo this.',
      "• Parts the backup doesn't include are left as they are.",
      '• Your API key will be locked: unlock it with the passphrase from that time.',
      '• Claude must not be working, and no file copies may be running.',
    ]);
    await shot('settings-backup-dialog');
    await dialog().getByRole('button', { name: 'Restore' }).click();
    await dialog().waitFor({ state: 'detached' });
    const done = section().locator('[data-field="restore-done"]');
    await done.waitFor();
    expect(await section().locator('.q-notice__title', { hasText: 'Restore complete' }).count()).toBe(1);
    expect(await done.textContent()).toMatch(
      /^Restored the backup from 12\/19\/2025, 12:00:00 PM\. Your previous data was saved first as quibos-backup-2026-12-19-174401\.zip\. QuibOS needs to reload to show the restored data\.$/,
    );
    expect(await section().getByRole('button', { name: 'Reload QuibOS now' }).count()).toBe(1);
    expect((await calls()).filter((c) => c.name === 'backup_restore').map((c) => c.args.path)).toEqual([
      '/media/alex/QUIBOS/QuibOS/backups/with.zip',
    ]);
  });

  it('shows a refused restore in the red banner and closes the dialog', async () => {
    await backupSection(() => {
      (window as unknown as { __previewScript: Record<string, () => unknown> }).__previewScript = {
        backup_restore: () => {
          throw 'Stop Claude first: a reply or computer task is still running.';
        },
      };
    });
    await card(0).getByRole('button', { name: 'Restore' }).click();
    await dialog().getByRole('button', { name: 'Restore' }).click();
    await dialog().waitFor({ state: 'detached' });
    expect(await section().locator('[data-field="error"]').textContent()).toBe('Stop Claude first: a reply or computer task is still running.');
    expect(await section().locator('[data-field="restore-done"]').count()).toBe(0);
  });
});
