// The stored settings, as the settings store loads and saves them.

import { callCommand } from '../lib/bridge';
import type { Json } from '../lib/host';

export const settingsCommands = {
  settingsGetAll: () => callCommand<Record<string, Json>>('settings_get_all'),
  settingsSet: (key: string, value: Json) => callCommand<null>('settings_set', { key, value }),
};
