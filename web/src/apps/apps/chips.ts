// The category chips of the Applications window and the filter each applies.

import type { AppInfo } from '../../api/apps';

export interface AppCategoryChip {
  id: string;
  label: string;
  /** The desktop-entry categories it keeps; none for "All". */
  categories: readonly string[];
}

export const appCategoryChips: readonly AppCategoryChip[] = [
  { id: 'all', label: 'All', categories: [] },
  { id: 'net', label: 'Internet', categories: ['Network', 'WebBrowser', 'Email', 'Chat'] },
  { id: 'office', label: 'Office', categories: ['Office'] },
  { id: 'gfx', label: 'Graphics', categories: ['Graphics'] },
  { id: 'media', label: 'Media', categories: ['AudioVideo', 'Audio', 'Video'] },
  { id: 'dev', label: 'Development', categories: ['Development'] },
  { id: 'games', label: 'Games', categories: ['Game'] },
  { id: 'util', label: 'Utilities', categories: ['Utility', 'Accessories'] },
  { id: 'sys', label: 'System', categories: ['System', 'Settings'] },
];

/** The applications the chip keeps: all for "All", else those with one of its categories. */
export function filterByChip(apps: readonly AppInfo[], chipId: string): AppInfo[] {
  const chip = appCategoryChips.find((c) => c.id === chipId);
  if (!chip || chip.categories.length === 0) return apps.slice();
  return apps.filter((app) => app.categories.some((category) => chip.categories.includes(category)));
}

/** The line under a tile's name: the comment, else the generic name, else the first category, else nothing. */
export function tileLine(app: AppInfo): string {
  return app.comment || app.genericName || app.categories[0] || '';
}
