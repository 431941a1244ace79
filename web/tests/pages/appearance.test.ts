// The Appearance page and the theme editor in the design preview, in a real
// browser: a new theme from Midnight with the style swap, the colour boxes
// and the accent warning; imports (a copy's name, an oversized file, an
// unknown wallpaper, a name that looks like markup); deleting the current
// theme; and 200 user themes drawn as still cards.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

async function appearancePage(script?: () => void) {
  page = await browser().newPage({ viewport: { width: 1440, height: 1000 } });
  await page.addInitScript(() => {
    if (sessionStorage.getItem('seeded') === null) {
      localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true }));
      sessionStorage.setItem('seeded', '1');
    }
  });
  if (script) await page.addInitScript(script);
  await page.goto(new URL('index.html?settings=appearance', inject('previewUrl')).href);
  await cards().first().waitFor();
}

const settings = () => page.locator('.wf[data-window-key="settings"]');
const content = () => settings().locator('.settings-content');
const cards = () => settings().locator('.appearance-card');
const card = (id: string) => settings().locator(`.appearance-card[data-theme-id="${id}"]`);
const title = () => content().locator('.settings-head__title');
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const callsOf = async (name: string) => (await calls()).filter((c) => c.name === name);
const savesOf = async (key: string) =>
  (await callsOf('settings_set')).filter((c) => c.args.key === key).map((c) => c.args.value);
const notices = async () => (await callsOf('notification_add')).map((c) => [c.args.title, c.args.body]);
const button = (name: string) => settings().getByRole('button', { name, exact: true });
const rootProperty = (name: string) =>
  page.evaluate((property) => getComputedStyle(document.documentElement).getPropertyValue(property).trim(), name);

async function shot(name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(resultsDir(), `${name}.png`) });
}

async function importFile(name: string, text: string) {
  await settings().locator('input[type="file"]').setInputFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

const theme = (fields: Record<string, unknown>) =>
  JSON.stringify({
    name: 'Sea',
    mode: 'dark',
    background: '#03101a',
    text: '#dbeaf3',
    accent: '#22d3ee',
    glassOpacity: 0.6,
    blur: 30,
    ...fields,
  });

describe('the theme editor', { timeout: 90_000 }, () => {
  it('makes a new theme from Midnight and saves it as the current one', async () => {
    await appearancePage();
    expect(await cards().count()).toBe(7);
    expect(await settings().locator('.q-section-heading', { hasText: 'Theme' }).first().textContent()).toContain('7 themes');
    await shot('appearance-page');
    await settings().locator('.appearance-wallpapers').scrollIntoViewIfNeeded();
    await shot('appearance-accent-wallpaper');
    // The swatches and the wallpaper cards store their choice.
    await settings().getByRole('radio', { name: 'Ion', exact: true }).click();
    await settings().getByRole('radio', { name: 'Theme', exact: true }).click();
    await expect.poll(() => savesOf('appearance.accent')).toEqual(['cyan', 'theme']);
    await settings().locator('[data-wallpaper-choice="dune"]').click();
    await settings().locator('[data-wallpaper-choice="theme"]').click();
    await expect.poll(() => savesOf('appearance.wallpaper')).toEqual(['dune', 'theme']);

    await button('New theme').click();
    expect(await title().textContent()).toBe('New theme');
    const name = settings().getByRole('textbox', { name: 'Name', exact: true });
    expect(await name.inputValue()).toBe('Midnight (mine)');
    const background = settings().getByRole('textbox', { name: 'Background', exact: true });
    const text = settings().getByRole('textbox', { name: 'Text', exact: true });
    const accent = settings().getByRole('textbox', { name: 'Accent', exact: true });
    const save = button('Save theme');
    const warnings = () => settings().locator('.q-notice--warn').allTextContents();

    // Light swaps the colours, which then pass the style rule.
    await settings().getByRole('radio', { name: 'Light', exact: true }).click();
    await expect
      .poll(async () => [await background.inputValue(), await text.inputValue()])
      .toEqual(['#e4e2ee', '#060509']);
    await settings().locator('.q-notice--good', { hasText: 'Readable and ready to save' }).waitFor();
    expect(await save.isDisabled()).toBe(false);
    // The whole desktop shows the copy while it is edited.
    await expect.poll(() => rootProperty('--c-bg')).toBe('228 226 238');
    await shot('appearance-editor-light');
    await settings().getByRole('radio', { name: 'Dark', exact: true }).click();
    await expect.poll(() => rootProperty('--c-bg')).toBe('6 5 9');

    // A box stores a whole colour, lower-cased; a short one changes nothing.
    const picker = settings().getByLabel('Accent colour', { exact: true });
    await accent.fill('#ABCDEF');
    await expect.poll(() => picker.inputValue()).toBe('#abcdef');
    await expect.poll(() => rootProperty('--accent')).toBe('171 205 239');
    await accent.fill('#abc');
    expect(await picker.inputValue()).toBe('#abcdef');

    // Only the accent warning left: Save stays disabled.
    await accent.fill('#0a090f');
    await expect.poll(warnings).toEqual(['The accent is too close to the background to see.']);
    expect(await save.isDisabled()).toBe(true);
    await accent.fill('#8b5cf6');
    await expect.poll(warnings).toEqual([]);

    await save.click();
    await card('midnight-mine').waitFor();
    await expect.poll(() => savesOf('appearance.theme')).toEqual(['midnight-mine']);
    expect(await card('midnight-mine').locator('.appearance-card__check').count()).toBe(1);
    await expect.poll(notices).toContainEqual(['Theme saved', '“Midnight (mine)” is now your theme.']);
    const saved = (await callsOf('theme_save'))[0]!.args.theme as Record<string, unknown>;
    expect(saved).toMatchObject({ id: '', name: 'Midnight (mine)', mode: 'dark', accent: '#8b5cf6', builtin: false });
  });
});

describe('the Appearance page', { timeout: 90_000 }, () => {
  it('imports, names copies, refuses large files, shows names as text and deletes the current theme', async () => {
    await appearancePage();

    // 65,537 bytes never reach the program.
    await importFile('big.quibtheme', theme({}) + ' '.repeat(65537 - theme({}).length));
    await expect.poll(notices).toContainEqual(["Couldn't import the theme", 'that file is too large to be a theme']);
    expect(await callsOf('theme_import')).toEqual([]);

    await importFile('sea.quibtheme', theme({}));
    await card('sea').waitFor();
    await expect.poll(() => savesOf('appearance.theme')).toEqual(['sea']);
    await expect.poll(notices).toContainEqual(['Theme imported', '“Sea” is now your theme.']);
    // New theme on a current user theme names the copy after it; Cancel keeps nothing.
    await button('New theme').click();
    expect(await settings().getByRole('textbox', { name: 'Name', exact: true }).inputValue()).toBe('Sea copy');
    await button('Cancel').click();
    await card('sea').waitFor();
    expect(await callsOf('theme_save')).toEqual([]);

    // A wallpaper no list knows: the first card reads Aurora.
    await importFile('dusk.json', theme({ name: 'Dusk', wallpaper: 'sunset' }));
    await card('dusk').waitFor();
    await expect.poll(() => settings().locator('.appearance-wallpaper').first().textContent()).toContain(
      "Theme's own (Aurora)",
    );

    // Markup in a name stays text.
    const markup = '<img src=x onerror=alert(1)>';
    await importFile('x.json', theme({ name: markup }));
    const hostile = card('img-src-x-onerror-alert-1');
    await hostile.waitFor();
    expect(await hostile.locator('.appearance-card__title').textContent()).toBe(markup);
    expect(await settings().locator('.appearance-cards img').count()).toBe(0);
    await shot('appearance-imported');

    // Deleting the current theme asks once more and makes Midnight current at once.
    await hostile.getByRole('button', { name: `Delete ${markup}`, exact: true }).click();
    await hostile.getByRole('button', { name: 'Delete?', exact: true }).click();
    await expect.poll(() => savesOf('appearance.theme')).toEqual(['sea', 'dusk', 'img-src-x-onerror-alert-1', 'midnight']);
    await expect.poll(() => hostile.count()).toBe(0);
    expect(await card('midnight').locator('.appearance-card__check').count()).toBe(1);
    await expect.poll(notices).toContainEqual(['Theme deleted', markup]);

    // Export opens Files at the export's folder.
    await card('sea').getByRole('button', { name: 'Export Sea', exact: true }).click();
    await expect.poll(notices).toContainEqual([
      'Theme exported',
      '/media/alex/QUIBOS/QuibOS/files/Themes/sea.quibtheme — copy this file to share the theme or use it on another QuibOS drive.',
    ]);
    await page.locator('.wf[data-window-key="files"]').waitFor();
  });

  it('draws 207 still cards for 200 user themes', async () => {
    await appearancePage(() => {
      window.__previewScript = {
        themes_list: () => {
          const builtins = ['midnight', 'graphite', 'deep-sea', 'ember', 'daylight', 'paper', 'high-contrast'];
          const all = builtins.map((id) => ({ id, builtin: true }));
          for (let i = 0; i < 200; i += 1) all.push({ id: `t${i}`, builtin: false });
          return all.map(({ id, builtin }) => ({
            formatVersion: 1,
            id,
            name: id,
            mode: 'dark',
            background: '#060509',
            text: '#e4e2ee',
            accent: '#8b5cf6',
            glassOpacity: 0.62,
            blur: 28,
            wallpaper: 'aurora',
            builtin,
          }));
        },
      };
    });
    await expect.poll(() => cards().count()).toBe(207);
    expect(await settings().locator('.q-section-heading', { hasText: 'Theme' }).first().textContent()).toContain('207 themes');
    const running = await settings().evaluate(
      (element) =>
        [...element.querySelectorAll('.appearance-cards, .appearance-wallpapers')].flatMap((part) =>
          part.getAnimations({ subtree: true }).filter((a) => a.playState === 'running'),
        ).length,
    );
    expect(running).toBe(0);
  });
});
