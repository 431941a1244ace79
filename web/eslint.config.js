import tseslint from 'typescript-eslint';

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
