// The defaults of the settings the Terminal reads.

import type { SettingTable, SettingTypesOf } from '../../shell/settings';

export const defaults = {
  'terminal.fontSize': 13,
  'terminal.cursorStyle': 'bar',
  'terminal.scrollback': 10000,
  'terminal.historyOnDrive': true,
  'terminal.closeOnExit': true,
  'terminal.copyOnSelect': false,
} as const satisfies SettingTable;

declare module '../../shell/settings' {
  interface SettingTypes extends SettingTypesOf<typeof defaults> {}
}
