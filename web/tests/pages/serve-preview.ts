// Builds the design preview and the bridge check into a temporary folder
// and serves them on 127.0.0.1 for the page tests.

import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    previewUrl: string;
    bridgeCheckScript: string;
  }
}

const web = fileURLToPath(new URL('../..', import.meta.url));

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function serve(root: string): Promise<Server> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    readFile(file).then(
      (body) => response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body),
      () => response.writeHead(404).end('not found'),
    );
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

export default async function setup(project: TestProject) {
  const out = await mkdtemp(join(tmpdir(), 'quibos-preview-'));
  const site = join(out, 'site');
  await build({ root: web, configFile: join(web, 'vite.config.ts'), mode: 'design', logLevel: 'warn', build: { outDir: site } });
  process.env.QUIB_E2E_OUT = join(out, 'e2e');
  await build({ root: web, configFile: join(web, 'tests/e2e/vite.config.ts'), logLevel: 'warn' });
  const server = await serve(resolve(site));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('the preview server has no port');
  project.provide('previewUrl', `http://127.0.0.1:${address.port}/`);
  project.provide('bridgeCheckScript', join(out, 'e2e', 'bridge-check.js'));
  return async () => {
    await new Promise((done) => server.close(done));
    await rm(out, { recursive: true, force: true });
  };
}
