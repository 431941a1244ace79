// The defaults of the settings Welcome reads: whether it opens at start.

import type { SettingTable, SettingTypesOf } from '../../shell/settings';

export const defaults = {
  'welcome.seen': false,
} as const satisfies SettingTable;

declare module '../../shell/settings' {
  interface SettingTypes extends SettingTypesOf<typeof defaults> {}
}
