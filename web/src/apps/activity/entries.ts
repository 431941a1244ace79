// How the Activity window shows an entry of the activity log: its label,
// glyph, outcome badge and whether its detail gets a line of its own.

import type { ActionLogEntry } from '../../api/activity';
import type { BadgeTone } from '../../lib/controls';

const ACTION_LABELS: Readonly<Record<string, string>> = {
  'session.start': 'QuibOS started',
  'session.end': 'QuibOS shut down',
  'session.eject': 'Drive ejected',
  'app.launch': 'Opened an app',
  'folder.open': 'Opened a folder',
  'computer.task': 'Computer task',
  'computer.forget': 'Forgot screen-control approval',
};

type Shown = Pick<ActionLogEntry, 'actor' | 'action' | 'detail' | 'outcome'>;

/** A listed action's label; else Claude's computer step by its detail; else the action name. */
export function entryLabel(entry: Shown): string {
  if (Object.prototype.hasOwnProperty.call(ACTION_LABELS, entry.action)) return ACTION_LABELS[entry.action]!;
  if (entry.actor === 'claude' && entry.action.startsWith('computer.') && entry.detail !== '') return entry.detail;
  return entry.action;
}

/** The detail gets a line below when there is one and the label is not already it. */
export function showsDetail(entry: Shown): boolean {
  return entry.detail !== '' && (entry.action === 'computer.task' || entry.actor !== 'claude');
}

export type EntryGlyph = 'robot' | 'sign-in' | 'sign-out' | 'app' | 'settings' | 'alert' | 'person';

/** The first rule that matches. */
export function entryGlyph(entry: Shown): EntryGlyph {
  if (entry.actor === 'claude') return 'robot';
  if (entry.action.startsWith('session.start')) return 'sign-in';
  if (entry.action.startsWith('session.')) return 'sign-out';
  if (entry.action.startsWith('app.')) return 'app';
  if (entry.action.startsWith('settings.')) return 'settings';
  if (entry.outcome !== 'ok') return 'alert';
  return 'person';
}

/** The outcome badge's tone; null for "ok", which has no badge. */
export function outcomeTone(outcome: string): BadgeTone | null {
  if (outcome === 'ok') return null;
  if (outcome === 'denied' || outcome === 'stopped') return 'warn';
  if (outcome === 'started' || outcome.startsWith('finished')) return 'accent';
  return 'bad';
}

export type ActorFilter = 'all' | 'user' | 'system' | 'claude';
export const ACTOR_FILTERS: readonly ActorFilter[] = ['all', 'user', 'system', 'claude'];

export function filterEntries(entries: readonly ActionLogEntry[], filter: ActorFilter): ActionLogEntry[] {
  return filter === 'all' ? entries.slice() : entries.filter((entry) => entry.actor === filter);
}
