import { describe, expect, it } from 'vitest';
import { formatBytes, formatClockTime, formatDate, percentOf, timeAgo } from '../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [1536, undefined, '1.5 KB'],
    [153600, undefined, '150 KB'],
    [512, undefined, '512 B'],
    [0, undefined, '0 B'],
    [1023, undefined, '1023 B'],
    [1024, undefined, '1.0 KB'],
    [99.9 * 1024, undefined, '99.9 KB'],
    [100 * 1024, undefined, '100 KB'],
    [1024 ** 2, undefined, '1.0 MB'],
    [1024 ** 3 * 1.25, 2, '1.25 GB'],
    [1024 ** 4, undefined, '1.0 TB'],
    [1024 ** 5, undefined, '1024 TB'],
    [40_106_876_928, 0, '37 GB'],
    [null, undefined, '—'],
    [undefined, undefined, '—'],
    [Number.NaN, undefined, '—'],
    [Number.POSITIVE_INFINITY, undefined, '—'],
  ])('%s bytes with %s decimals → %s', (bytes, decimals, text) => {
    expect(formatBytes(bytes, decimals)).toBe(text);
  });
});

describe('timeAgo', () => {
  const now = 1_700_000_000;
  it.each([
    [0, 'just now'],
    [44, 'just now'],
    [45, '1 min ago'],
    [90, '2 min ago'],
    [3599, '60 min ago'],
    [3600, '1 h ago'],
    [86399, '24 h ago'],
    [86400, 'yesterday'],
    [36 * 3600, '2 days ago'],
    [10 * 86400, '10 days ago'],
    [-500, 'just now'],
  ])('an age of %s s is "%s"', (age, text) => {
    expect(timeAgo(now - age, now)).toBe(text);
  });
});

describe('percentOf', () => {
  it.each([
    [50, 200, 25],
    [0, 10, 0],
    [300, 200, 100],
    [-5, 200, 0],
    [5, 0, null],
    [5, -1, null],
    [null, 10, null],
    [10, undefined, null],
    [Number.NaN, 10, null],
  ])('%s of %s → %s', (part, total, share) => {
    expect(percentOf(part, total)).toBe(share);
  });
});

// The texts below are the English forms; on a host in another language the
// same rules hold with other words.
const english = Intl.DateTimeFormat().resolvedOptions().locale.startsWith('en');

describe.runIf(english)('clock and date', () => {
  // A local time, so that the host's zone does not move the hour.
  const afternoon = new Date(2025, 2, 1, 14, 7, 9);

  it('shows seconds only when asked, and the 12-hour form when 24 hours are off', () => {
    expect(formatClockTime(afternoon, true)).toMatch(/^14.07$/);
    expect(formatClockTime(afternoon, true, true)).toMatch(/^14.07.09$/);
    expect(formatClockTime(afternoon, false)).toMatch(/^02.07\s?PM$/i);
  });

  it('names the weekday and month, long or short', () => {
    expect(formatDate(afternoon)).toContain('Saturday');
    expect(formatDate(afternoon)).toContain('March');
    expect(formatDate(afternoon, 'short')).toMatch(/Sat.*Mar|Mar.*Sat/);
  });
});
