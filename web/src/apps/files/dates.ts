// The Modified column's dates: today and yesterday with the time of day,
// older days with day and short month, and the year when it is another.

import { UNKNOWN } from '../../lib/format';

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

const clock = (date: Date) => date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hour12: false });

export function formatModified(unixSeconds: number | null | undefined, now: Date = new Date()): string {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds)) return UNKNOWN;
  const date = new Date(unixSeconds * 1000);
  if (sameDay(date, now)) return `Today ${clock(date)}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return `Yesterday ${clock(date)}`;
  return date.toLocaleDateString(undefined, {
    day: 'numeric',
    month: 'short',
    ...(date.getFullYear() === now.getFullYear() ? {} : { year: 'numeric' }),
  });
}
