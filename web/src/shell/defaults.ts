// The defaults of the settings the shell itself reads: the look of the
// whole desktop, the top-bar clock, the dock, the desktop surface and its
// notification pop-ups.

import type { SettingTable } from './settings';

export const defaults = {
  'appearance.theme': 'midnight',
  'appearance.accent': 'theme',
  'appearance.wallpaper': 'theme',
  'appearance.scale': 1,
  'appearance.motion': true,
  'appearance.cursorGlow': true,
  'appearance.bootSequence': true,
  'appearance.performance': 'auto',
  'clock.24h': true,
  'clock.seconds': false,
  'desktop.icons': true,
  'desktop.clockWidget': true,
  'desktop.pulseWidget': true,
  'dock.magnify': true,
  'dock.size': 'medium',
  'desktop.iconSize': 'medium',
  'notifications.toasts': true,
} as const satisfies SettingTable;
