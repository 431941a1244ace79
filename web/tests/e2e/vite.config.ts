import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// Builds the bridge check into one classic script that a test runs inside a page.
export default defineConfig({
  logLevel: 'warn',
  build: {
    outDir: process.env.QUIB_E2E_OUT ?? fileURLToPath(new URL('../../dist-e2e', import.meta.url)),
    emptyOutDir: true,
    lib: {
      entry: fileURLToPath(new URL('bridge-check.ts', import.meta.url)),
      formats: ['iife'],
      name: 'quibosBridgeCheck',
      fileName: () => 'bridge-check.js',
    },
  },
});
