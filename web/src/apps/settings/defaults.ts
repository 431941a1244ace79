// The defaults of the settings of the Settings window's own sections: the
// automatic backup and how many backups it keeps.

import type { SettingTable, SettingTypesOf } from '../../shell/settings';

export const defaults = {
  'backup.auto': 'weekly',
  'backup.keep': 3,
} as const satisfies SettingTable;

declare module '../../shell/settings' {
  interface SettingTypes extends SettingTypesOf<typeof defaults> {}
}
