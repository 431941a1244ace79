// A plugin panel in the design preview, in a real browser: the sample
// plugin opened from the dock runs in a sandboxed frame served under
// preview-plugin/, gets the theme and its launch context, and reaches the
// desktop only through the host (a title it sets is text, a notification
// shows as a toast).

import { describe, expect, inject, it } from 'vitest';
import type { Frame, Page } from 'playwright-core';
import { sharedBrowser } from './browser';

let page: Page;
const browser = sharedBrowser();

interface PluginPage {
  quibos: {
    launch(): unknown;
    ui: { theme(): { vars: Record<string, string> } | null; setTitle(title: string): Promise<unknown> };
    notify(title: string, body?: string): Promise<unknown>;
    storage: { set(key: string, value: unknown): Promise<unknown>; get(key: string): Promise<unknown> };
  };
}

describe('plugin window', { timeout: 90_000 }, () => {
  it('runs the panel sandboxed, themed and launched, and shows what it sets as text', async () => {
    page = await browser().newPage({ viewport: { width: 1440, height: 900 } });
    await page.addInitScript(
      (settings) => localStorage.setItem('quibos.preview.settings', settings),
      JSON.stringify({ 'welcome.seen': true, 'dock.items': ['plugin.pomodoro.timer'], 'notifications.toasts': true }),
    );
    await page.goto(new URL('index.html', inject('previewUrl')).href);
    await page.locator('.dock [data-dock-key="plugin.pomodoro.timer"]').click();
    const panel = page.locator('.wf[data-window-key="plugin.pomodoro.timer"]');
    const iframe = panel.locator('iframe');
    await iframe.waitFor();
    expect(
      await iframe.evaluate((el) => ({
        sandbox: el.getAttribute('sandbox'),
        referrer: el.getAttribute('referrerpolicy'),
        allow: el.getAttribute('allow'),
        src: el.getAttribute('src'),
      })),
    ).toEqual({
      sandbox: 'allow-scripts',
      referrer: 'no-referrer',
      allow:
        "camera 'none'; microphone 'none'; geolocation 'none'; clipboard-read 'none'; clipboard-write 'none'; " +
        "display-capture 'none'; fullscreen 'none'; payment 'none'; usb 'none'; serial 'none'; hid 'none'; bluetooth 'none'",
      src: 'preview-plugin/pomodoro/index.html',
    });

    let plugin: Frame | undefined;
    await expect.poll(() => (plugin = page.frames().find((f) => f.url().endsWith('/preview-plugin/pomodoro/index.html')))).toBeTruthy();
    // Until the frame's script has run there is no quibos at all, and
    // `quibos?.launch()` would be undefined, not null.
    await plugin!.waitForFunction(() => {
      const q = (window as unknown as PluginPage).quibos;
      return q !== undefined && q.launch() !== null;
    });
    const state = await plugin!.evaluate(() => {
      const q = (window as unknown as PluginPage).quibos;
      return { launch: q.launch(), vars: Object.keys(q.ui.theme()?.vars ?? {}).length, theme: document.documentElement.dataset.theme };
    });
    expect(state).toEqual({ launch: { panel: 'timer' }, vars: 10, theme: 'dark' });

    await plugin!.evaluate(() => (window as unknown as PluginPage).quibos.ui.setTitle('<img src=x id=pwn>'));
    await expect.poll(() => panel.locator('.wf-titlebar__title').textContent()).toBe('<img src=x id=pwn>');
    expect(await page.locator('#pwn').count()).toBe(0);

    await plugin!.evaluate(() => (window as unknown as PluginPage).quibos.notify('Break time', 'Stand up.'));
    await page.getByText('Break time').first().waitFor();
    expect(
      await plugin!.evaluate(async () => {
        const q = (window as unknown as PluginPage).quibos;
        await q.storage.set('done', 3);
        return q.storage.get('done');
      }),
    ).toBe(3);
    await page.close();
  });
});
