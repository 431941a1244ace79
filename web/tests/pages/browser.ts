// Debian's Chromium, driven through playwright-core.

import { accessSync, constants, mkdirSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';

/** The first `chromium` on PATH. */
export function findChromium(): string {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    const candidate = join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium was not found on PATH; scripts/deps.sh installs it');
}

export function launchChromium(): Promise<Browser> {
  // Chromium refuses its sandbox as root; only then does it run without one.
  const asRoot = process.getuid?.() === 0;
  return chromium.launch({ executablePath: findChromium(), headless: true, args: asRoot ? ['--no-sandbox'] : [] });
}

/** Where the page tests leave their screenshots for people to look at. */
export function resultsDir(): string {
  const dir = process.env.QUIB_TEST_RESULTS ?? fileURLToPath(new URL('../../test-results', import.meta.url));
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** A command call the design preview recorded. */
export interface PreviewCall {
  name: string;
  args: Record<string, unknown>;
}

/**
 * One browser for a file's checks: started before the first, closed after
 * the last; with `page`, the page it answers is closed after each check.
 * Answers the started browser.
 */
export function sharedBrowser(page?: () => Page | undefined): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });
  if (page)
    afterEach(async () => {
      await page()?.close();
    });
  return () => {
    if (!browser) throw new Error('the browser has not started');
    return browser;
  };
}
