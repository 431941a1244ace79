// The defaults of the settings Files reads.

import type { SettingTable, SettingTypesOf } from '../../shell/settings';

export const defaults = {
  'files.showHidden': false,
  'files.view': 'list',
  'files.details': true,
  'files.openInQuibOS': true,
} as const satisfies SettingTable;

declare module '../../shell/settings' {
  interface SettingTypes extends SettingTypesOf<typeof defaults> {}
}
