// The desktop surface's rules: the menu's wallpaper and accent cycles and
// its placement, the icon sizes and list, the calendar's month, and when the
// widgets show.

import { accentPresets, wallpaperList } from '../theme/engine';

/** The wallpaper after `stored` in the menu's cycle: nothing stored counts as "aurora"; anything outside the list gives "aurora". */
export function nextWallpaper(stored: unknown): string {
  const ids = wallpaperList.map((w) => w.id);
  const current = stored === undefined || stored === null ? 'aurora' : stored;
  const index = ids.indexOf(current as string);
  return index < 0 ? ids[0]! : ids[(index + 1) % ids.length]!;
}

/** The accent after `stored`: nothing stored counts as "violet"; "theme" or any other value gives "violet". */
export function nextAccent(stored: unknown): string {
  const ids = accentPresets.map((a) => a.id);
  const current = stored === undefined || stored === null ? 'violet' : stored;
  const index = ids.indexOf(current as string);
  return index < 0 ? ids[0]! : ids[(index + 1) % ids.length]!;
}

export const MENU_WIDTH = 228;

/** Where the desktop menu opens for a right click at (x, y) on a page of that size. */
export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.min(x, width - 240), top: Math.min(y, height - 280) };
}

export interface IconSize {
  tile: number;
  cell: number;
}

const ICON_SIZES: Record<string, IconSize> = {
  small: { tile: 40, cell: 76 },
  medium: { tile: 50, cell: 88 },
  large: { tile: 62, cell: 104 },
};

/** The icon size of `desktop.iconSize`; any other value counts as medium. */
export function iconSize(setting: unknown): IconSize {
  return typeof setting === 'string' && Object.prototype.hasOwnProperty.call(ICON_SIZES, setting)
    ? ICON_SIZES[setting]!
    : ICON_SIZES.medium!;
}

/** The desktop's entries: `desktop.items` when it is a list of texts, else every app of the registry. */
export function desktopItems(setting: unknown, registry: readonly string[]): readonly string[] {
  return Array.isArray(setting) && setting.every((item) => typeof item === 'string') ? setting : registry;
}

/** A month of the calendar: the empty cells before the 1st (weeks start on Monday) and the number of days. */
export function monthGrid(year: number, month: number): { blanks: number; days: number } {
  const first = new Date(year, month, 1).getDay();
  return { blanks: (first + 6) % 7, days: new Date(year, month + 1, 0).getDate() };
}

/** The month `offset` months from (year, month), as a year and a month index 0 to 11. */
export function shiftMonth(year: number, month: number, offset: number): { year: number; month: number } {
  const total = year * 12 + month + offset;
  return { year: Math.floor(total / 12), month: ((total % 12) + 12) % 12 };
}

export interface WidgetWindow {
  minimized: boolean;
  maximized: boolean;
}

/** The widgets give way while any window is maximised and not minimised. */
export function widgetsHidden(windows: readonly WidgetWindow[]): boolean {
  return windows.some((w) => w.maximized && !w.minimized);
}
