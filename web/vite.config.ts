import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';

/**
 * Outside the program's own build, every page first runs the design
 * preview's install script, which puts the preview's host where the program
 * puts its bridge. The pages themselves never import the preview.
 */
function designPreview(): Plugin {
  return {
    name: 'quibos-design-preview',
    transformIndexHtml: {
      order: 'pre',
      handler: () => [{ tag: 'script', attrs: { type: 'module', src: '/preview/install.ts' }, injectTo: 'head-prepend' }],
    },
  };
}

// The pages are embedded in the program and served from its own scheme, so
// every asset path is relative and nothing is inlined as a script.
//
// `vite build` makes the program's pages. `vite build --mode design` makes
// the design preview: the same pages with the preview's host installed in
// front of them, plus the controls gallery.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [preact(), ...(mode === 'production' ? [] : [designPreview()])],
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
