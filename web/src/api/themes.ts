// Themes: the built-in and saved ones, and moving them in and out as files.

import { callCommand } from '../lib/bridge';
import type { Json } from '../lib/host';

export const themesCommands = {
  list: <T = unknown>() => callCommand<T>('themes_list'),
  save: <T = unknown>(theme: Json) => callCommand<T>('theme_save', { theme }),
  delete: (id: string) => callCommand('theme_delete', { id }),
  import: <T = unknown>(json: string) => callCommand<T>('theme_import', { json }),
  export: <T = unknown>(id: string) => callCommand<T>('theme_export', { id }),
};
