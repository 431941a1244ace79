// The Terminal window in the design preview, in a real browser: two tabs on
// the preview's pretend shell, the find bar and the history panel, each
// keyboard shortcut, both menus in their order, and the Settings section.

import { join } from 'node:path';
import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { resultsDir, sharedBrowser, type PreviewCall as Call } from './browser';

let page: Page;
const browser = sharedBrowser(() => page);

async function desktop(search: string, script?: (arg: unknown) => void, arg?: unknown) {
  const context = await browser().newContext({ viewport: { width: 1440, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: inject('previewUrl') });
  page = await context.newPage();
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

const terminal = () => page.locator('.wf[data-window-key="terminal"]');
const tabs = () => terminal().locator('.term-tab');
const activeRows = () => terminal().locator('.term-pane.is-active .xterm-rows');
const screenText = () => activeRows().evaluate((rows) => [...rows.children].map((row) => (row.textContent ?? '').trimEnd()).join('\n'));
const calls = () => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const callsOf = async (name: string) => (await calls()).filter((c) => c.name === name).map((c) => c.args);
const fontSizes = () =>
  terminal()
    .locator('.term-pane .xterm-rows')
    .evaluateAll((rows) => rows.map((row) => getComputedStyle(row).fontSize));
const storedFontSize = () =>
  page.evaluate(() => (JSON.parse(localStorage.getItem('quibos.preview.settings') ?? '{}') as Record<string, unknown>)['terminal.fontSize']);
const menuItems = () =>
  page.locator('.term-menu').evaluate((menu) =>
    [...menu.children].map((child) => {
      if (child.classList.contains('term-menu__separator')) return '—';
      const label = child.querySelector('span')?.textContent ?? child.textContent ?? '';
      const hint = child.querySelector('.term-menu__hint')?.textContent;
      const off = (child as HTMLButtonElement).disabled ? ' (off)' : '';
      return `${label}${hint ? ` [${hint}]` : ''}${off}`;
    }),
  );

/** Waits for the keyboard focus to be in the active tab's emulator. */
async function focused() {
  await page.waitForFunction(() => document.activeElement?.closest('.term-pane.is-active') != null);
}

/** Presses a key once the active tab has the focus. */
async function press(keys: string) {
  await focused();
  await page.keyboard.press(keys);
}

async function typeLine(text: string) {
  await focused();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function shot(name: string) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(resultsDir(), `${name}.png`) });
}

describe('the Terminal window', { timeout: 120_000 }, () => {
  it('runs two tabs, finds text, lists history, and acts on every shortcut', async () => {
    await desktop('?open=terminal');
    await terminal().locator('.term-pane.is-active .xterm-rows').waitFor();
    await expect.poll(screenText).toContain('ana@preview:~$');
    await typeLine('echo first tab');
    await expect.poll(screenText).toContain('first tab');

    // Ctrl+Shift+T: a second tab, in the first one's folder.
    await press('Control+Shift+KeyT');
    await expect.poll(() => tabs().count()).toBe(2);
    await expect.poll(screenText).toContain('ana@preview:~$');
    await typeLine('ls');
    await expect.poll(screenText).toContain('Projects');
    expect((await callsOf('terminal_spawn')).map((args) => args.cwd)).toEqual([null, '/home/ana']);

    // Ctrl+Tab and Ctrl+PageUp move between the tabs, wrapping.
    const activeTab = () => terminal().locator('.term-tab.is-active').getAttribute('data-tab');
    const [first, second] = await tabs().evaluateAll((all) => all.map((tab) => tab.getAttribute('data-tab')));
    expect(await activeTab()).toBe(second);
    await press('Control+Tab');
    expect(await activeTab()).toBe(first);
    await press('Control+Shift+Tab');
    expect(await activeTab()).toBe(second);
    await press('Control+PageDown');
    expect(await activeTab()).toBe(first);
    await press('Control+PageUp');
    expect(await activeTab()).toBe(second);

    // Ctrl+Shift+F: the find bar, with the active match counted.
    await press('Control+Shift+KeyF');
    const find = terminal().getByPlaceholder('Find in terminal');
    await expect.poll(() => find.evaluate((input) => input === document.activeElement)).toBe(true);
    await find.fill('o');
    await expect.poll(() => terminal().locator('[data-field="find-count"]').textContent()).toMatch(/^\d+\/\d+$/);
    await find.fill('nothing like this');
    await expect.poll(() => terminal().locator('[data-field="find-count"]').textContent()).toBe('none');
    await find.fill('Projects');
    await expect.poll(() => terminal().locator('[data-field="find-count"]').textContent()).toBe('1/1');
    await shot('terminal-find');
    await find.press('Escape');
    expect(await find.count()).toBe(0);

    // Ctrl+Shift+H: the history panel; "Run now" types the line with Enter.
    await press('Control+Shift+KeyH');
    const panel = terminal().locator('.term-history');
    await panel.getByRole('button', { name: 'Run now' }).first().waitFor();
    await panel.getByPlaceholder('Search commands').fill('git log');
    expect(await panel.locator('.term-history__insert').allTextContents()).toEqual(['git log --oneline -5']);
    await shot('terminal-history');
    await panel.getByPlaceholder('Search commands').press('Enter');
    expect(await panel.count()).toBe(0);
    await expect.poll(screenText).toContain('bash: git: command not found');
    await press('Control+Shift+KeyH');
    await panel.waitFor();
    // The same keys hide it again, from its search box.
    await page.keyboard.press('Control+Shift+KeyH');
    await expect.poll(() => panel.count()).toBe(0);

    // Copy and paste through the clipboard.
    await terminal().locator('.term-pane.is-active .term-pane__area').click({ button: 'right' });
    await page.locator('.term-menu').getByRole('menuitem', { name: 'Select all' }).click();
    await press('Control+Shift+KeyC');
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toContain('Projects');
    await page.evaluate(() => navigator.clipboard.writeText('echo pasted text'));
    await press('Control+Shift+KeyV');
    await expect.poll(screenText).toContain('echo pasted text');
    await press('Enter');
    await page.evaluate(() => navigator.clipboard.writeText('echo one\necho two'));
    await press('Shift+Insert');
    const question = page.locator('.q-modal', { hasText: 'Paste several lines?' });
    await question.waitFor();
    expect(await question.locator('.term-question__preview').textContent()).toBe('echo one\necho two');
    await question.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => question.count()).toBe(0);
    expect(await screenText()).not.toContain('echo one');

    // The font-size keys change every tab and the setting; Ctrl+0 resets to 13.
    await press('Control+NumpadAdd');
    await press('Control+Equal');
    await expect.poll(storedFontSize).toBe(15);
    await expect.poll(fontSizes).toEqual(['15px', '15px']);
    await press('Control+Minus');
    await expect.poll(storedFontSize).toBe(14);
    await press('Control+Digit0');
    await expect.poll(storedFontSize).toBe(13);
    await expect.poll(fontSizes).toEqual(['13px', '13px']);

    // Ctrl+Shift+W closes the active tab; the other one stays.
    await press('Control+Shift+KeyW');
    await expect.poll(() => tabs().count()).toBe(1);
    await shot('terminal-tab');
  });

  it('offers both menus in their order, and "exit 0" closes the tab and the window', async () => {
    await desktop('?open=terminal');
    await expect.poll(screenText).toContain('ana@preview:~$');
    await terminal().locator('.term-pane.is-active .term-pane__area').click({ button: 'right' });
    expect(await menuItems()).toEqual([
      'Copy [Ctrl Shift C] (off)',
      'Paste [Ctrl Shift V]',
      'Select all',
      '—',
      'Find… [Ctrl Shift F]',
      'Command history [Ctrl Shift H]',
      'Clear scrollback',
      '—',
      'New tab [Ctrl Shift T]',
      'Open folder in Files',
      'Restart shell',
    ]);
    await page.keyboard.press('Escape');
    await terminal().getByRole('button', { name: 'More', exact: true }).click();
    expect(await menuItems()).toEqual([
      'Text size · 13px',
      'Larger [Ctrl +]',
      'Smaller [Ctrl −]',
      'Reset [Ctrl 0]',
      '—',
      'Keep tab when shell exits',
      'Terminal settings…',
    ]);
    await shot('terminal-more');
    await page.locator('.term-menu').getByRole('menuitem', { name: 'Keep tab when shell exits' }).click();
    await terminal().getByRole('button', { name: 'More', exact: true }).click();
    expect((await menuItems())[5]).toBe('Close tab when shell exits');
    await page.locator('.term-menu').getByRole('menuitem', { name: 'Close tab when shell exits' }).click();
    await terminal().locator('.term-pane.is-active .term-pane__area').click();
    await typeLine('exit 0');
    await expect.poll(() => terminal().count()).toBe(0);
  });

  it('ends both menus with the snippets of running plugins allowed the terminal, typed without running', async () => {
    const plugin = (id: string, name: string, over: Record<string, unknown>) => ({
      id,
      name,
      description: null,
      icon: null,
      enabled: true,
      status: 'enabled',
      panels: [],
      hasBackground: false,
      background: null,
      permissions: [{ id: 'terminal', title: 'Suggest terminal commands', description: '', risk: 'low', granted: true, new: false }],
      terminalSnippets: [
        { title: 'Memory', command: 'free -h', description: 'Used and free memory' },
        { title: 'Two lines', command: 'cd /tmp\nls', description: null },
      ],
      ...over,
    });
    const plugins = [
      plugin('linux-toolbox', 'Linux Toolbox', {}),
      plugin('off-tools', 'Off Tools', { enabled: false, status: 'disabled' }),
      plugin('no-terminal', 'No Terminal', { permissions: [] }),
    ];
    await desktop('?open=terminal', (list) => {
      window.__previewScript = { plugins_list: () => list };
    }, plugins);
    await expect.poll(screenText).toContain('ana@preview:~$');
    const section = ['—', 'Linux Toolbox · inserted, not run', 'Memory', 'Two lines'];
    await terminal().locator('.term-pane.is-active .term-pane__area').click({ button: 'right' });
    expect((await menuItems()).slice(-5)).toEqual(['Restart shell', ...section]);
    expect(await page.locator('.term-menu').getByRole('menuitem', { name: 'Memory' }).getAttribute('title')).toBe(
      'Types “free -h” at the prompt. It runs only when you press Enter.',
    );
    await page.locator('.term-menu').getByRole('menuitem', { name: 'Memory' }).click();
    await expect.poll(screenText).toContain('ana@preview:~$ free -h');
    const typed = (await callsOf('terminal_write')).map((a) => String(a.data)).join('');
    expect(typed).toContain('free -h');
    expect(typed).not.toMatch(/free -h[\r\n]/);

    await terminal().getByRole('button', { name: 'More', exact: true }).click();
    expect((await menuItems()).slice(-5)).toEqual(['Terminal settings…', ...section]);
    await page.locator('.term-menu').getByRole('menuitem', { name: 'Two lines' }).click();
    const question = page.locator('.q-modal');
    await question.waitFor();
    expect(await question.locator('.q-modal__title').textContent()).toBe('Paste several lines?');
    expect((await callsOf('terminal_write')).map((a) => String(a.data)).join('')).toBe(typed);
    await question.getByRole('button', { name: 'Cancel' }).click();
  });

  it('opens links on Ctrl+click, and runs a terminal application in a tab of its own', async () => {
    await desktop('?open=terminal');
    await expect.poll(screenText).toContain('ana@preview:~$');
    await typeLine('echo https://example.com/docs');
    await expect.poll(screenText).toMatch(/^https:\/\/example\.com\/docs$/m);
    const link = terminal()
      .locator('.term-pane.is-active .xterm-rows > div')
      .filter({ hasText: /^https:\/\/example\.com\/docs\s*$/ });
    const box = (await link.boundingBox())!;
    const tip = terminal().locator('.term-link-tip');
    await page.mouse.move(box.x + 30, box.y + box.height / 2);
    await page.mouse.move(box.x + 40, box.y + box.height / 2);
    await tip.waitFor();
    expect(await tip.textContent()).toBe('Ctrl+click to open link');
    // A plain click opens nothing; Ctrl+click opens the address on the host.
    await page.mouse.click(box.x + 40, box.y + box.height / 2);
    await page.keyboard.down('Control');
    await page.mouse.click(box.x + 40, box.y + box.height / 2);
    await page.keyboard.up('Control');
    await expect.poll(() => callsOf('open_external')).toEqual([{ url: 'https://example.com/docs' }]);
    await page.evaluate(() => {
      window.__previewScript = {
        open_external: () => {
          throw new Error('No application on this computer opens web links.');
        },
      };
    });
    await page.keyboard.down('Control');
    await page.mouse.click(box.x + 40, box.y + box.height / 2);
    await page.keyboard.up('Control');
    // The first Ctrl+click's failure (the design preview's own) may still be
    // showing: wait for the second one's text rather than the first toast.
    const toast = page.locator('.toasts', { hasText: "Couldn't open link" });
    await toast.waitFor();
    await expect.poll(() => toast.textContent()).toContain('No application on this computer opens web links.');

    // A terminal application from the launcher: a tab titled by its name that stays after a clean end.
    // Ctrl+Space reaches the desktop from the focused terminal.
    await press('Control+Space');
    await page.waitForFunction(() => document.activeElement?.classList.contains('launcher-field'));
    await page.keyboard.type('htop');
    const row = page.locator('.launcher-row', { hasText: 'Htop' });
    await row.waitFor();
    await row.click();
    await expect.poll(() => tabs().count()).toBe(2);
    expect(await terminal().locator('.term-tab.is-active .term-tab__title').textContent()).toBe('Htop');
    await expect.poll(async () => (await callsOf('terminal_spawn')).length).toBe(2);
    expect((await callsOf('terminal_spawn'))[1]).toMatchObject({ appId: 'htop.desktop', cwd: null, file: null });
    await expect.poll(screenText).toContain('ana@preview:~$');
    await terminal().locator('.term-pane.is-active .term-pane__area').click({ button: 'right' });
    expect((await menuItems()).at(-1)).toBe('Restart program');
    await page.keyboard.press('Escape');
    await typeLine('exit 0');
    await expect.poll(screenText).toContain('● Htop exited with code 0. Press Enter to close this tab or R to restart.');
    await page.waitForTimeout(500);
    expect(await tabs().count()).toBe(2);
    await press('R');
    await expect.poll(() => terminal().locator('.term-tab.is-active').getAttribute('data-state')).toBe('running');
    expect((await callsOf('terminal_spawn')).length).toBe(3);
  });

  it('shows the Terminal section of Settings', async () => {
    await desktop('?settings=terminal&set.terminal.fontSize=27');
    const section = page.locator('.wf[data-window-key="settings"] .settings-content');
    await section.locator('.settings-head__title', { hasText: 'Terminal' }).waitFor();
    expect(await section.locator('[data-field="terminal-note"]').textContent()).toBe(
      'Commands run as your normal Linux user. QuibOS never adds sudo, never asks for your password and never types anything into the terminal by itself. If a command needs admin rights, your system asks you directly.',
    );
    // A size above the slider's range shows as 24 and writes nothing until moved.
    const slider = section.getByRole('slider', { name: 'Terminal text size' });
    expect(await slider.inputValue()).toBe('24');
    expect(await section.locator('.settings-slider__value').textContent()).toBe('24px');
    expect((await callsOf('settings_set')).filter((c) => c.key === 'terminal.fontSize')).toEqual([]);
    await slider.fill('16');
    await expect.poll(async () => (await callsOf('settings_set')).filter((c) => c.key === 'terminal.fontSize').map((c) => c.value)).toEqual([16]);
    await section.getByRole('radio', { name: 'Block' }).click();
    await section.getByRole('radio', { name: '50k' }).click();
    await section.getByRole('switch', { name: 'Copy on select' }).click();
    await section.getByRole('switch', { name: 'Close tab on exit' }).click();
    await section.getByRole('switch', { name: 'History on drive' }).click();
    const saved = Object.fromEntries((await callsOf('settings_set')).map((c) => [c.key, c.value]));
    expect(saved).toMatchObject({
      'terminal.cursorStyle': 'block',
      'terminal.scrollback': 50000,
      'terminal.copyOnSelect': true,
      'terminal.closeOnExit': false,
      'terminal.historyOnDrive': false,
    });
    await section.getByRole('button', { name: 'Clear', exact: true }).click();
    await section.getByRole('button', { name: 'Confirm clear' }).click();
    await page.locator('.toasts', { hasText: 'Terminal history cleared' }).waitFor();
    await shot('settings-terminal');
  });
});
