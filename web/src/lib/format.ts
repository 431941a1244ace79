// Display functions shared by every page: sizes, ages, clock times, dates
// and shares.

/** The text shown for a size, a share or a figure that is not known. */
export const UNKNOWN = '—';

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A byte count in steps of 1024, e.g. 1536 → "1.5 KB"; no decimals for bytes and from 100 up. */
export function formatBytes(bytes: number | null | undefined, decimals = 1): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return UNKNOWN;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const places = value >= 100 || unit === 0 ? 0 : decimals;
  return `${value.toFixed(places)} ${BYTE_UNITS[unit]}`;
}

/** The current time in unix seconds. */
export function unixNow(): number {
  return Date.now() / 1000;
}

/** The age of a unix time: "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago". */
export function timeAgo(unixSeconds: number, now: number = unixNow()): string {
  const age = Math.max(0, now - unixSeconds);
  if (age < 45) return 'just now';
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  const days = Math.round(age / 86400);
  return days === 1 ? 'yesterday' : `${days} days ago`;
}

/** The host locale's time of day: two-digit hour and minute, seconds only when asked. */
export function formatClockTime(date: Date, twentyFourHour: boolean, seconds = false): string {
  return date.toLocaleTimeString(undefined, {
    hour: '2-digit',
    minute: '2-digit',
    ...(seconds ? { second: '2-digit' } : {}),
    hour12: !twentyFourHour,
  });
}

/** The host locale's date with weekday, month and day of month. */
export function formatDate(date: Date, style: 'long' | 'short' = 'long'): string {
  return date.toLocaleDateString(undefined, { weekday: style, month: style, day: 'numeric' });
}

/** `part` as a percentage of `total`, 0 to 100; null when either is missing or total is not above 0. */
export function percentOf(part: number | null | undefined, total: number | null | undefined): number | null {
  if (typeof part !== 'number' || typeof total !== 'number' || Number.isNaN(part) || !(total > 0)) return null;
  return Math.min(100, Math.max(0, (part / total) * 100));
}
