// Settings › Plugins in the design preview, in a real browser: the page's
// texts, the review dialog (high-risk permissions off, the trust warning
// by where the review came from, Cancel discarding, Install), the cards
// (a plugin waiting for review, revoking and granting permissions), a
// plugin name that looks like markup, and the example reviews let go of
// when the list is staged anew.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

async function desktop(search = '?settings=plugins', script?: (arg: unknown) => void, arg?: unknown) {
  page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(() => {
    if (sessionStorage.getItem('seeded') === null) {
      localStorage.setItem('quibos.preview.settings', JSON.stringify({ 'welcome.seen': true }));
      sessionStorage.setItem('seeded', '1');
    }
  });
  if (script) await page.addInitScript(script, arg);
  await page.goto(new URL(`index.html${search}`, inject('previewUrl')).href);
  await page.locator('.dock [data-dock-key="launcher"]').waitFor();
}

const settings = () => page.locator('.wf[data-window-key="settings"]');
const section = () => settings().locator('.plugins-section');
const dialog = () => page.locator('.q-modal');
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const callsOf = async (name: string) => (await calls()).filter((c) => c.name === name).map((c) => c.args);
const switchNamed = (name: string) => page.getByRole('switch', { name, exact: true });
const examplesShown = () => section().locator('.plugins-example').first().waitFor();
async function shot(name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(resultsDir(), `${name}.png`) });
}

/** A plugin record as `plugins_list` gives it. */
function pluginRecord(over: Record<string, unknown>) {
  return {
    id: 'sample',
    name: 'Sample',
    version: '1.0.0',
    description: 'A sample plugin',
    author: null,
    homepage: null,
    icon: null,
    status: 'enabled',
    error: null,
    enabled: true,
    permissions: [],
    panels: [],
    tools: [],
    hasBackground: false,
    background: null,
    fileActions: [],
    terminalSnippets: [],
    bundled: false,
    sizeBytes: 2048,
    storageBytes: 0,
    installedAt: 1_700_000_000,
    ...over,
  };
}

describe('Settings › Plugins', { timeout: 90_000 }, () => {
  it('shows its texts in order, with the installed plugin and the four examples', async () => {
    await desktop();
    await examplesShown();
    const texts = await section().evaluate((root) =>
      [...root.querySelectorAll('.settings-head__title, .settings-head__subtitle, .q-notice, .q-section-heading, .plugins-card__name, .plugins-example__name, .plugins-text, .plugins-footer')].map(
        (el) => (el.textContent ?? '').trim(),
      ),
    );
    expect(texts).toEqual([
      'Plugins',
      'Add tools, panels and Claude abilities — each only with the permissions you allow.',
      'Plugins run in a sandbox: no internet, no access to your files, terminal or the rest of QuibOS — except what you allow below. You review every permission before installing, can change them any time, and everything a plugin does with Claude or your files is listed in Activity.',
      'Installed1 installed',
      'Pomodoro',
      'Examples included with QuibOS',
      'Quick Notes',
      'Text Tools',
      'Focus Timer',
      'Linux Toolbox',
      'Install from a file',
      'A plugin is a folder (or .zip) with a manifest.json. In Files, right-click it and choose “Install as plugin”, or paste its location here. Only install plugins from people you trust.',
      'Writing your own? The plugin guide (docs/PLUGINS.md on your drive) explains the manifest, permissions and the quibos API.',
    ]);
    expect(await section().locator('.plugins-text code').textContent()).toBe('manifest.json');
    const field = section().getByRole('textbox', { name: 'Install from a file' });
    expect(await field.getAttribute('placeholder')).toBe('/media/you/QUIBOS/QuibOS/files/Downloads/my-plugin.zip');
    expect(await field.getAttribute('spellcheck')).toBe('false');
    expect(await section().getByRole('button', { name: 'Review', exact: true }).isDisabled()).toBe(true);
    await field.fill('   ');
    expect(await section().getByRole('button', { name: 'Review', exact: true }).isDisabled()).toBe(true);
    await shot('plugins-settings');
  });

  it('reviews an example with Claude off, lists what it adds, discards on Cancel and installs', async () => {
    await desktop();
    await examplesShown();
    await section().locator('[data-example-id="text-tools"]').getByRole('button', { name: 'Review & install' }).click();
    await dialog().waitFor();
    expect(await dialog().locator('.q-modal__title').textContent()).toBe('Install Text Tools?');
    expect(await dialog().locator('.plugins-review__version').textContent()).toBe('version 1.0.0 · by QuibOS');
    // An example reviewed through its own button doesn't warn.
    expect(await dialog().getByText("This plugin didn't come with QuibOS.", { exact: false }).count()).toBe(0);
    const checked = (name: string) => switchNamed(name).getAttribute('aria-checked');
    expect(await checked('Allow: Read files you give it')).toBe('true');
    expect(await checked('Allow: Its own folder in My files')).toBe('true');
    expect(await checked('Allow: Ask Claude')).toBe('false');
    expect(await dialog().locator('.plugins-feature').allTextContents()).toEqual([
      'Window: Text Tools',
      'Files action: Text statistics (.txt, .md, .markdown, .csv, .log, .json)',
    ]);
    await shot('plugins-review-dialog');
    const [review] = (await calls()).filter((c) => c.name === 'plugin_review_bundled');
    expect(review?.args).toEqual({ id: 'text-tools' });

    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await dialog().waitFor({ state: 'detached' });
    const discarded = (await callsOf('plugin_discard')).map((a) => a.token);
    expect(discarded.length).toBe(1);

    await section().locator('[data-example-id="text-tools"]').getByRole('button', { name: 'Review & install' }).click();
    await dialog().waitFor();
    await switchNamed('Allow: Ask Claude').click();
    await dialog().getByRole('button', { name: 'Install', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    const [install] = await callsOf('plugin_install');
    expect(install?.granted).toEqual(['files.read', 'files.folder', 'claude']);
    expect(discarded).not.toContain(install?.token);
    await expect
      .poll(async () => (await callsOf('notification_add')).map((a) => [a.title, a.body, a.level]))
      .toContainEqual(['Text Tools installed', 'Find it in the Launcher and Applications.', 'success']);
    await section().locator('[data-plugin-id="text-tools"]').waitFor();
    await expect.poll(() => section().locator('[data-example-id]').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('data-example-id')))).toEqual([
      'quick-notes',
      'focus-timer',
      'linux-toolbox',
    ]);
    expect(await section().locator('.q-section-heading', { hasText: 'Installed' }).textContent()).toBe('Installed2 installed');
  });

  it('warns for a path review whatever the plugin says it is, and shows a failed review as the page error', async () => {
    await desktop('?settings=plugins', () => {
      window.__previewScript = {
        plugin_review: ({ path }) => {
          if (String(path) !== '/media/you/text-tools.zip') throw new Error('Not found: /media/you/missing.zip');
          return {
            token: 'path-review',
            iconData: null,
            installedVersion: null,
            plugin: {
              id: 'text-tools',
              name: 'Text Tools',
              version: '9.9.9',
              description: 'Not really the example.',
              author: 'Someone',
              icon: null,
              status: 'new',
              enabled: false,
              permissions: [],
              panels: [],
              tools: [],
              hasBackground: false,
              background: null,
              fileActions: [],
              terminalSnippets: [],
              bundled: true,
            },
          };
        },
      };
    });
    await examplesShown();
    const field = section().getByRole('textbox', { name: 'Install from a file' });
    await field.fill('  /media/you/missing.zip ');
    await field.press('Enter');
    await section().locator('.q-notice--bad').waitFor();
    expect(await section().locator('.q-notice--bad').textContent()).toBe('Not found: /media/you/missing.zip');
    await field.fill('/media/you/text-tools.zip');
    await section().getByRole('button', { name: 'Review', exact: true }).click();
    await dialog().waitFor();
    expect(await section().locator('.q-notice--bad').count()).toBe(0);
    expect(await dialog().locator('.q-modal__title').textContent()).toBe('Install Text Tools?');
    expect(await dialog().locator('.q-notice--warn').textContent()).toBe(
      "This plugin didn't come with QuibOS. Install it only if you trust where it came from.",
    );
    expect(await dialog().getByText('This plugin asks for no permissions.').count()).toBe(1);
    expect((await callsOf('plugin_review')).map((a) => a.path)).toEqual(['/media/you/missing.zip', '/media/you/text-tools.zip']);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    expect((await callsOf('plugin_discard')).map((a) => a.token)).toContain('path-review');
  });

  it('starts a review for each "Install as plugin…" from Files, the same path again too', async () => {
    await desktop('', () => {
      window.__previewScript = {
        plugin_review: () => {
          throw new Error('manifest.json isn\'t valid: expected value at line 1 column 1');
        },
      };
    });
    const MY_FILES = '/media/alex/QUIBOS/QuibOS/files';
    await page.locator('.dock [data-dock-key="files"]').click();
    const files = page.locator('.wf[data-window-key="files"]');
    const zip = files.locator(`.files-row[data-path="${MY_FILES}/archive.zip"]`);
    for (let round = 1; round <= 2; round++) {
      await zip.click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Install as plugin…' }).click();
      await expect.poll(async () => (await callsOf('plugin_review')).length).toBe(round);
      await section().locator('.q-notice--bad').waitFor();
      await files.locator('.wf-titlebar__title').click();
    }
    expect(await section().getByRole('textbox', { name: 'Install from a file' }).inputValue()).toBe(`${MY_FILES}/archive.zip`);
    expect((await callsOf('plugin_review')).map((a) => a.path)).toEqual([`${MY_FILES}/archive.zip`, `${MY_FILES}/archive.zip`]);
    // Showing the section again starts nothing new.
    await page.locator('.dock [data-dock-key="settings"]').click();
    await settings().getByRole('button', { name: 'About' }).click();
    await settings().getByRole('button', { name: 'Plugins' }).click();
    await examplesShown();
    expect((await callsOf('plugin_review')).length).toBe(2);
  });

  it('opens a plugin waiting for review with no switch and "Save and turn on" ready', async () => {
    await desktop('?settings=plugins', (plugin) => {
      window.__previewScript = { plugins_list: () => [plugin] };
    }, pluginRecord({
      id: 'grabber',
      name: 'Grabber',
      status: 'review',
      enabled: false,
      permissions: [
        { id: 'storage', title: 'Keep its own data', description: 'Saves its data.', risk: 'low', granted: true, new: false },
        { id: 'claude', title: 'Ask Claude', description: 'Sends text to Claude.', risk: 'high', granted: false, new: true },
      ],
    }));
    const card = section().locator('[data-plugin-id="grabber"]');
    await card.waitFor();
    expect(await card.locator('.q-badge').allTextContents()).toEqual(['Needs your review', 'low risk', 'high risk', 'new']);
    expect(await card.getByRole('switch', { name: /^Turn Grabber/ }).count()).toBe(0);
    expect(await card.getByText("This version asks for permissions you haven't reviewed yet. It stays off until you save your choices.").count()).toBe(1);
    const save = card.getByRole('button', { name: 'Save and turn on' });
    expect(await save.isEnabled()).toBe(true);
    expect(await card.getByText('Uses 2.0 KB on the drive.').count()).toBe(1);
    await shot('plugins-review-card');
    // The preview's own handler has no such plugin: the failure shows at the bottom of the card.
    await save.click();
    await card.locator('.plugins-error').waitFor();
    expect(await card.locator('.plugins-error').textContent()).toBe('Not found: plugin grabber');
    expect((await callsOf('plugin_set_permissions'))[0]).toEqual({ id: 'grabber', granted: ['storage'], enabled: true });
  });

  it('closes the pages of a plugin that loses a permission, and keeps them when it gains one', async () => {
    await desktop();
    const card = section().locator('[data-plugin-id="pomodoro"]');
    await card.waitFor();
    const panel = page.locator('.wf[data-window-key="plugin.pomodoro.timer"]');
    await card.getByRole('button', { name: 'Open' }).click();
    await panel.waitFor();
    await card.getByRole('button', { name: 'Details and permissions' }).click();
    const save = card.getByRole('button', { name: 'Save permissions' });
    expect(await save.isDisabled()).toBe(true);
    await card.getByRole('switch', { name: 'Allow: Show notifications' }).click();
    expect(await save.isEnabled()).toBe(true);
    await save.click();
    await panel.waitFor({ state: 'detached' });
    expect((await callsOf('plugin_set_permissions'))[0]).toEqual({ id: 'pomodoro', granted: [], enabled: true });
    await expect.poll(() => save.isDisabled()).toBe(true);

    await card.getByRole('button', { name: 'Open' }).click();
    await panel.waitFor();
    await card.getByRole('switch', { name: 'Allow: Show notifications' }).click();
    await save.click();
    await expect.poll(async () => (await callsOf('plugin_set_permissions')).length).toBe(2);
    await expect.poll(() => save.isDisabled()).toBe(true);
    expect(await panel.count()).toBe(1);

    // Turning it off closes its window; the switch then offers to turn it on.
    await card.getByRole('switch', { name: 'Turn Pomodoro off' }).click();
    await panel.waitFor({ state: 'detached' });
    await card.getByRole('switch', { name: 'Turn Pomodoro on' }).waitFor();
    expect(await card.getByRole('button', { name: 'Open' }).count()).toBe(0);
  });

  it('uninstalls a plugin after its confirmation, keeping its data when the box is cleared', async () => {
    await desktop();
    const card = section().locator('[data-plugin-id="pomodoro"]');
    await card.getByRole('button', { name: 'Details and permissions' }).click();
    await card.getByRole('button', { name: 'Uninstall…' }).click();
    const box = card.getByRole('checkbox', { name: 'Also delete its saved data and its folder in My files' });
    expect(await box.isChecked()).toBe(true);
    await card.getByRole('button', { name: 'Keep it' }).click();
    expect(await box.count()).toBe(0);
    await card.getByRole('button', { name: 'Uninstall…' }).click();
    await box.uncheck();
    await card.getByRole('button', { name: 'Uninstall Pomodoro' }).click();
    await card.waitFor({ state: 'detached' });
    expect(await callsOf('plugin_uninstall')).toEqual([{ id: 'pomodoro', removeData: false }]);
    expect(await section().getByText('No plugins yet').count()).toBe(1);
    expect(
      await section().getByText('Try one of the examples below. They show what plugins can do and are safe to remove.').count(),
    ).toBe(1);
  });

  it('shows a plugin name that looks like markup as its text', async () => {
    const name = '<img src=x onerror="window.__pwned=1">';
    await desktop('?settings=plugins', (plugin) => {
      window.__previewScript = { plugins_list: () => [plugin] };
    }, pluginRecord({ id: 'evil', name, description: '<b>bold</b>', panels: [{ id: 'p', title: '<script>x()</script>', entry: 'index.html', width: null, height: null }] }));
    const card = section().locator('[data-plugin-id="evil"]');
    await card.waitFor();
    expect(await card.locator('.plugins-card__name').textContent()).toBe(name);
    expect(await card.locator('.plugins-card__line').textContent()).toBe('<b>bold</b>');
    await card.getByRole('button', { name: 'Details and permissions' }).click();
    expect(await card.locator('.plugins-feature').allTextContents()).toEqual(['Window: <script>x()</script>']);
    expect(await card.locator('img[src="x"], b, script').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
  });

  it('lets go of the earlier example reviews when the list is staged anew or the section closes', async () => {
    await desktop('?settings=plugins', () => {
      // Each list gets tokens of its own: "list-<call>-<id>".
      let call = 0;
      window.__previewScript = {
        plugins_available: () => {
          call += 1;
          return ['quick-notes', 'linux-toolbox'].map((id) => ({
            token: `list-${call}-${id}`,
            iconData: null,
            installedVersion: null,
            plugin: { id, name: id, version: '1.0.0', description: null, icon: null, status: 'new', enabled: false, panels: [], hasBackground: false, background: null, bundled: true },
          }));
        },
      };
    });
    await examplesShown();
    const discarded = async () => (await callsOf('plugin_discard')).map((a) => String(a.token)).sort();
    expect(await discarded()).toEqual([]);

    // The dialog's review comes from its own call and is installed, not discarded.
    await section().locator('[data-example-id="quick-notes"]').getByRole('button', { name: 'Review & install' }).click();
    await dialog().getByRole('button', { name: 'Install', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    await expect.poll(discarded).toEqual(['list-1-linux-toolbox', 'list-1-quick-notes']);

    // Another section closes this one: its list goes too; reopening stages a third.
    await settings().getByRole('button', { name: 'About' }).click();
    await expect.poll(discarded).toEqual(['list-1-linux-toolbox', 'list-1-quick-notes', 'list-2-linux-toolbox', 'list-2-quick-notes']);
    await settings().getByRole('button', { name: 'Plugins' }).click();
    await examplesShown();
    expect((await callsOf('plugins_available')).length).toBe(3);
    expect(await discarded()).toHaveLength(4);
  });
});
