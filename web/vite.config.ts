import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The pages are embedded in the program and served from its own scheme, so
// every asset path is relative and nothing is inlined as a script.
export default defineConfig({
  base: './',
  plugins: [preact()],
  build: {
    outDir: process.env.QUIB_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: 'index.html', overlay: 'overlay.html' },
    },
  },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    environment: 'node',
  },
});
