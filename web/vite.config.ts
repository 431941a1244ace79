import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The pages are embedded in the program and served from its own scheme, so
// every asset path is relative and nothing is inlined as a script.
//
// `vite build` makes the program's pages. `vite build --mode design` makes
// the design preview: the same pages, which answer every command from the
// in-page mock when they run outside the program, plus the controls gallery.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [preact()],
  build: {
    outDir: process.env.QUIB_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: 'index.html',
        overlay: 'overlay.html',
        ...(mode === 'production' ? {} : { controls: 'preview/controls.html' }),
      },
    },
  },
  test: {
    // Shared tests under tests/; an app's own tests beside it in its folder.
    include: ['tests/**/*.test.{ts,tsx}', 'src/**/*.test.{ts,tsx}'],
    exclude: ['tests/pages/**', 'node_modules/**'],
    environment: 'node',
  },
}));
