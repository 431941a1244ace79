// The "Open with" dialog's lists: the applications recommended for a file,
// the default one first, and the catalogue searched below them.

import type { AppInfo } from '../../api/apps';
import { normaliseQuery, searchApps } from '../../shell/launcher/search';

/** What `files_apps_for` answers. */
export interface AppsForFile {
  mime: string | null;
  appIds: string[];
  defaultApp: string | null;
}

/** The most rows the full list shows. */
export const MAX_APP_ROWS = 80;

export const openWithTexts = {
  title: (name: string) => `Open “${name}” with…`,
  recommendedFor: (kind: string) => `Recommended for ${kind.toLowerCase()}`,
  isDefault: ' default',
  searchAll: 'Search all apps',
  search: 'Search apps',
  showAll: 'Show all apps',
  noMatch: 'No apps match.',
  terminal: 'Runs in a terminal',
  footer: "Apps open with your normal permissions. QuibOS doesn't change this computer's default apps.",
  opening: (name: string) => `Opening ${name}`,
  withApp: (app: string) => `with ${app}`,
  failed: (name: string) => `Couldn't open ${name}`,
};

/** The recommended applications found in the catalogue, in the answer's order with the default first. */
export function recommendedApps(answer: AppsForFile, catalogue: readonly AppInfo[]): AppInfo[] {
  const byId = new Map(catalogue.map((app) => [app.id, app]));
  const ids = Array.isArray(answer.appIds) ? answer.appIds : [];
  const found = [...new Set(ids)].map((id) => byId.get(id)).filter((app): app is AppInfo => app !== undefined);
  const first = found.findIndex((app) => app.id === answer.defaultApp);
  if (first > 0) found.unshift(...found.splice(first, 1));
  return found;
}

/** Whether the full list is shown: with a query, after "Show all apps", or when nothing is recommended. */
export function showsFullList(query: string, showAll: boolean, recommended: readonly AppInfo[]): boolean {
  return normaliseQuery(query) !== '' || showAll || recommended.length === 0;
}

/** The full list's rows: the search of the catalogue, without the recommended ones unless asked for all. */
export function fullList(catalogue: readonly AppInfo[], query: string, showAll: boolean, recommended: readonly AppInfo[]): AppInfo[] {
  const everything = normaliseQuery(query) !== '' || showAll;
  const left = everything ? catalogue : catalogue.filter((app) => !recommended.some((r) => r.id === app.id));
  return searchApps(left, query).slice(0, MAX_APP_ROWS);
}
