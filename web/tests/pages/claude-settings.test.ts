// The Claude section of Settings on the design preview's desktop, in the
// preview's sample states of the key.

import { describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { sharedBrowser, type PreviewCall as Call } from './browser';

const browser = sharedBrowser();

async function section(state: string): Promise<Page> {
  const page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(new URL(`index.html?open=settings&claude=${state}`, inject('previewUrl')).href);
  await page.getByRole('heading', { name: 'Claude', exact: true }).waitFor();
  return page;
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as { __previewCalls: Call[] }).__previewCalls);
const callsOf = async (page: Page, name: string) => (await calls(page)).filter((c) => c.name === name);
/** The values stored for one setting, in order. */
const storedValues = async (page: Page, key: string) =>
  (await callsOf(page, 'settings_set')).filter((c) => c.args.key === key).map((c) => c.args.value);

describe('set-up form', () => {
  it('saves a key without the prefix after its warning, with the button held back until key and passphrase are in', async () => {
    const page = await section('setup');
    const form = page.getByRole('form', { name: 'Set up the API key' });
    const save = form.getByRole('button', { name: 'Encrypt & save key' });
    const key = form.locator('input[name="apiKey"]');
    const passphrase = form.locator('input[name="passphrase"]');
    const repeat = form.locator('input[name="repeat"]');
    await expect(save.isDisabled()).resolves.toBe(true);

    await key.fill('   ');
    await passphrase.fill('long enough');
    await expect(save.isDisabled()).resolves.toBe(true);
    await key.fill('my-own-key-without-the-usual-start');
    await passphrase.fill('');
    await expect(save.isDisabled()).resolves.toBe(true);
    await expect(form.getByRole('note').textContent()).resolves.toBe('Anthropic API keys usually start with “sk-ant-”.');

    // The page's own checks come first, and call nothing.
    await passphrase.fill('short');
    await save.click();
    await expect(form.getByRole('alert').textContent()).resolves.toBe('Use a passphrase of at least 8 characters.');
    await passphrase.fill('long enough');
    await repeat.fill('long enougH');
    await repeat.press('Enter');
    await expect(form.getByRole('alert').textContent()).resolves.toBe("The passphrases don't match.");
    expect(await callsOf(page, 'key_setup')).toEqual([]);

    await repeat.fill('long enough');
    await save.click();
    await page.getByText('unlocked', { exact: true }).waitFor();
    await page.getByText('encrypted on drive', { exact: true }).waitFor();
    const [setup] = await callsOf(page, 'key_setup');
    expect(setup?.args).toMatchObject({ apiKey: 'my-own-key-without-the-usual-start', passphrase: 'long enough', rememberHere: false });
    const notes = await callsOf(page, 'notification_add');
    expect(notes.map((n) => [n.args.title, n.args.body, n.args.level])).toContainEqual([
      'API key saved',
      'Encrypted on your drive.',
      'success',
    ]);
    // The models are loaded anew after a set-up.
    expect((await callsOf(page, 'claude_models')).map((c) => c.args.refresh)).toContain(true);
    await page.close();
  });

  it('disables remembering where there is no keyring', async () => {
    const page = await section('nokeyring');
    const box = page.locator('input[name="rememberHere"]');
    await expect(box.isDisabled()).resolves.toBe(true);
    await page.getByText('No keyring service is available on this computer.', { exact: false }).waitFor();
    await page.close();
  });
});

describe('the section', () => {
  it('shows the usage cards and the context of the chosen model', async () => {
    const page = await section('unlocked');
    const cards = page.locator('.q-claude-usage-card__cost');
    await cards.first().waitFor();
    expect(await cards.allTextContents()).toEqual(['$1.25', '<$0.01', '$31.50']);
    // The unpriced model has no estimate.
    await expect(page.locator('.q-claude-usage-table tbody tr').last().locator('td').last().textContent()).resolves.toBe('—');

    const row = page.getByRole('group', { name: 'Default model for new chats' });
    await row.getByText('Claude Opus 5.5 · 1.0M context').waitFor();
    await row.getByRole('combobox').selectOption('claude-fable-5-1');
    await row.getByText('Claude Fable 5.1 · 1.2K context').waitFor();
    expect(await storedValues(page, 'claude.defaultModel')).toEqual(['claude-fable-5-1']);
    await page.close();
  });

  it('keeps an unsaved edit of the instructions until reset stores the default', async () => {
    const page = await section('locked');
    const prompt = page.getByRole('textbox', { name: 'Instructions for new chats' });
    await page.waitForFunction(() => (document.querySelector('.q-claude-prompt') as HTMLTextAreaElement | null)?.value !== '');
    const defaultPrompt = await prompt.inputValue();
    expect(defaultPrompt.startsWith('You are Claude, the assistant built into QuibOS')).toBe(true);
    await prompt.fill('Answer in haiku.');
    expect(await storedValues(page, 'claude.systemPrompt')).toEqual([]);
    await page.getByRole('button', { name: 'reset' }).click();
    await expect(prompt.inputValue()).resolves.toBe(defaultPrompt);
    expect(await storedValues(page, 'claude.systemPrompt')).toEqual([defaultPrompt]);
    // Typing and leaving the field stores the edit.
    await prompt.fill('Answer in haiku.');
    await page.getByRole('heading', { name: 'Claude', exact: true }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some(
        (c) => c.args.key === 'claude.systemPrompt' && c.args.value === 'Answer in haiku.',
      ),
    );
    await page.close();
  });

  it('warns instead of remembering a locked key, and locks an unlocked one', async () => {
    const locked = await section('locked');
    await locked.getByText('locked', { exact: true }).waitFor();
    await locked.getByRole('switch', { name: 'Remember on this computer' }).click();
    await locked.waitForFunction(() =>
      (window as unknown as { __previewCalls: Call[] }).__previewCalls.some(
        (c) => c.name === 'notification_add' && c.args.title === 'Unlock the key first',
      ),
    );
    const warning = (await callsOf(locked, 'notification_add')).find((n) => n.args.title === 'Unlock the key first');
    expect([warning?.args.title, warning?.args.body, warning?.args.level]).toEqual([
      'Unlock the key first',
      'Open Claude and enter your passphrase.',
      'warning',
    ]);
    expect(await callsOf(locked, 'key_remember_here')).toEqual([]);
    await locked.close();

    const unlocked = await section('unlocked');
    await unlocked.getByRole('button', { name: 'Lock' }).click();
    await unlocked.getByText('locked', { exact: true }).waitFor();
    expect((await callsOf(unlocked, 'notification_add')).map((n) => n.args.title)).toContain('Key locked');
    await unlocked.close();
  });
});
