import { dirname, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import tseslint from 'typescript-eslint';

const web = dirname(fileURLToPath(import.meta.url));
const previewFolder = resolve(web, 'preview');

// The product's code never reaches the design preview: the preview installs
// its host in front of the pages, so nothing under src/ may import from
// web/preview, statically or on demand. Relative imports are resolved from
// the importing file, "/" imports from web/ (as Vite resolves them).
const noPreviewImport = {
  meta: {
    type: 'problem',
    schema: [],
    messages: {
      preview: 'The product code does not import the design preview ({{source}}); the preview installs its host before the pages load.',
    },
  },
  create(context) {
    const check = (node) => {
      const source = node.source;
      if (!source || source.type !== 'Literal' || typeof source.value !== 'string') return;
      const spec = source.value;
      let target;
      if (spec.startsWith('.')) target = resolve(dirname(context.filename), spec);
      else if (spec.startsWith('/')) target = resolve(web, `.${spec}`);
      else return;
      if (target === previewFolder || target.startsWith(previewFolder + sep)) {
        context.report({ node: source, messageId: 'preview', data: { source: spec } });
      }
    };
    return { ImportDeclaration: check, ImportExpression: check, ExportAllDeclaration: check, ExportNamedDeclaration: check };
  },
};

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}', 'tests/**/*.{ts,tsx}'],
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      // An app adds its setting keys to the settings store's key types with
      // an interface that only extends its own table's types.
      '@typescript-eslint/no-empty-object-type': ['error', { allowInterfaces: 'with-single-extends' }],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { quibos: { rules: { 'no-preview-import': noPreviewImport } } },
    rules: { 'quibos/no-preview-import': 'error' },
  },
  // The page scripts of the web-view layer: classic scripts the layer installs
  // in the pages before anything else runs. ESLint reads them from the project
  // root (`eslint -c web/eslint.config.js platform/webview`), the folder that
  // holds them.
  {
    files: ['platform/webview/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { window: 'readonly', console: 'readonly' },
    },
    rules: {
      'no-undef': 'error',
      strict: ['error', 'function'],
    },
  },
);
