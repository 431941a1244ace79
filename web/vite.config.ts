import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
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

const here = fileURLToPath(new URL('.', import.meta.url));
/** The preview's own sample plugins, then the example plugins the program ships. */
const pluginFolders = [join(here, 'preview', 'plugins'), join(here, '..', 'plugins')];
const sdkFiles = ['quibos-sdk.js', 'quibos-ui.css'];

/** Every file of a folder, as paths relative to it with "/" between the parts. */
function filesUnder(folder: string): string[] {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(relative(folder, path).split(sep).join('/'));
    }
  };
  walk(folder);
  return out;
}

/**
 * The design preview's plugin files, where the program's plugin file server
 * would serve them: preview-plugin/<id>/<file> from preview/plugins or the
 * example plugins' folder, and the script library and style sheet under
 * every plugin's folder.
 */
function previewPluginFiles(): Plugin {
  const bytes = (id: string, file: string): Buffer | undefined => {
    if (sdkFiles.includes(file)) return readFileSync(join(here, 'sdk', file));
    for (const folder of pluginFolders) {
      const path = join(folder, id, ...file.split('/'));
      if (!path.startsWith(join(folder, id) + sep)) return undefined;
      try {
        return readFileSync(path);
      } catch {
        // not in this folder
      }
    }
    return undefined;
  };
  return {
    name: 'quibos-preview-plugin-files',
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const match = /^\/preview-plugin\/([^/]+)\/([^?#]+)/.exec(request.url ?? '');
        const body = match ? bytes(decodeURIComponent(match[1]!), decodeURIComponent(match[2]!)) : undefined;
        if (!body) return next();
        response.end(body);
      });
    },
    generateBundle() {
      for (const folder of pluginFolders) {
        for (const id of readdirSync(folder)) {
          for (const file of [...filesUnder(join(folder, id)), ...sdkFiles]) {
            this.emitFile({ type: 'asset', fileName: `preview-plugin/${id}/${file}`, source: bytes(id, file)! });
          }
        }
      }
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
  plugins: [preact(), ...(mode === 'production' ? [] : [designPreview(), previewPluginFiles()])],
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
