// The launcher's results: the shell's own items whose title or subtitle
// holds the query, then the host's applications that match it, best first.

import type { AppInfo } from '../../api/apps';

/** How many applications show without a query, and at most with one. */
export const FIRST_APPS = 12;
export const MATCHING_APPS = 30;

/** The query as it is matched: trimmed, in lower case. */
export function normaliseQuery(query: string): string {
  return query.trim().toLowerCase();
}

function words(text: string, separators: RegExp): string[] {
  return text.split(separators).filter((word) => word !== '');
}

/** Every word of the query occurs in the app's name, generic name, comment, keywords and categories. */
export function appMatches(app: AppInfo, q: string): boolean {
  const haystack = [app.name, app.genericName ?? '', app.comment ?? '', ...app.keywords, ...app.categories]
    .join(' ')
    .toLowerCase();
  return words(q, /\s+/).every((word) => haystack.includes(word));
}

/** 0: the name starts with q; 1: a word of the name does; 2: the name holds q; 3: the generic name does; else 4. */
export function appScore(app: AppInfo, q: string): number {
  const name = app.name.toLowerCase();
  if (name.startsWith(q)) return 0;
  if (words(name, /[\s\-_.]+/).some((word) => word.startsWith(q))) return 1;
  if (name.includes(q)) return 2;
  if ((app.genericName ?? '').toLowerCase().includes(q)) return 3;
  return 4;
}

/** Every match of the query, best first; the whole list in catalogue order for a blank query. */
export function searchApps(apps: readonly AppInfo[], query: string): AppInfo[] {
  const q = normaliseQuery(query);
  if (q === '') return apps.slice();
  return apps
    .filter((app) => appMatches(app, q))
    .map((app) => ({ app, score: appScore(app, q) }))
    .sort((a, b) => a.score - b.score || a.app.name.localeCompare(b.app.name))
    .map(({ app }) => app);
}

/** The host applications for a query: the first 12 without one, else the best 30 matches. */
export function hostResults(apps: readonly AppInfo[], query: string): AppInfo[] {
  return searchApps(apps, query).slice(0, normaliseQuery(query) === '' ? FIRST_APPS : MATCHING_APPS);
}

/** The shell's items whose title or subtitle holds the query; all without one. */
export function shellResults<T extends { title: string; subtitle: string }>(items: readonly T[], query: string): T[] {
  const q = normaliseQuery(query);
  if (q === '') return items.slice();
  return items.filter((item) => item.title.toLowerCase().includes(q) || item.subtitle.toLowerCase().includes(q));
}
