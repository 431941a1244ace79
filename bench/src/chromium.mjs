// What the benchmarks that measure the front end in headless Chromium share:
// the web folder and its packages (Playwright, Vite), a static server of a
// built site on loopback, the browser's start, the main thread's busy time
// of an action and the median.

import { readFile, writeFile } from 'node:fs/promises';
import { accessSync, constants } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { delimiter, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export { median } from './webdriver.mjs';

/** The front end's folder (its build's page entries are named relative to it). */
export const web = fileURLToPath(new URL('../../web/', import.meta.url));
const require = createRequire(join(web, 'package.json'));
const { chromium } = require('playwright-core');
const { build } = await import(pathToFileURL(require.resolve('vite')).href);

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

/**
 * Builds the design preview into `site`; with `reference` (a bench/src page
 * module), also that page as `site`/bench/reference.html with its script and
 * styles beside it.
 */
export async function buildSite(site, reference) {
  // The build's page entries are named relative to web/.
  process.chdir(web);
  await build({ root: web, configFile: join(web, 'vite.config.ts'), mode: 'design', logLevel: 'warn', build: { outDir: site } });
  if (!reference) return;
  await build({
    root: web,
    configFile: false,
    logLevel: 'warn',
    build: {
      outDir: join(site, 'bench'),
      emptyOutDir: true,
      lib: { entry: reference, formats: ['es'], fileName: () => 'reference.js', cssFileName: 'reference' },
    },
  });
  await writeFile(
    join(site, 'bench', 'reference.html'),
    '<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="reference.css"><body><script type="module" src="reference.js"></script></body>',
  );
}

/** Serves the files below `root` on a free loopback port; resolves to the listening server. */
export function serve(root) {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) return void response.writeHead(403).end();
    readFile(file).then(
      (body) => response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body),
      () => response.writeHead(404).end(),
    );
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

function chromiumPath() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    try {
      accessSync(join(dir, 'chromium'), constants.X_OK);
      return join(dir, 'chromium');
    } catch {
      // not here
    }
  }
  throw new Error('chromium was not found on PATH; scripts/deps.sh installs it');
}

/** The system's Chromium, headless (without its sandbox when run as root, which it refuses). */
export function launchChromium() {
  const asRoot = process.getuid?.() === 0;
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: asRoot ? ['--no-sandbox'] : [] });
}

/** The main thread's busy seconds (Chromium's TaskDuration) while `act` runs, and what it answered. */
export async function busySeconds(page, act) {
  const session = await page.context().newCDPSession(page);
  await session.send('Performance.enable');
  const read = async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const before = await read();
  const value = await act();
  const after = await read();
  await session.detach();
  return { seconds: after - before, value };
}
