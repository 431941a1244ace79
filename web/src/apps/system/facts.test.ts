import { describe, expect, it } from 'vitest';
import type { BootInfo } from '../../api/session';
import type { LiveStats } from '../../api/system';
import { displayBadge, driveSpace } from './facts';

describe('system facts', () => {
  it.each([
    [{ server: 'wayland', xwayland: true, sessionType: 'wayland' }, 'Wayland + XWayland', 'neutral'],
    [{ server: 'wayland', xwayland: false, sessionType: null }, 'Wayland', 'neutral'],
    [{ server: 'x11', xwayland: true, sessionType: 'x11' }, 'X11', 'neutral'],
    [{ server: 'unknown', xwayland: false, sessionType: null }, 'Unknown display', 'warn'],
  ] as const)('%o shows %s', (display, text, tone) => {
    expect(displayBadge(display)).toEqual({ text, tone });
  });

  const boot = (totalBytes: number | null, freeBytes: number | null) =>
    ({ storage: { totalBytes, freeBytes } }) as unknown as BootInfo;
  const live = (storageFreeBytes: number | null) => ({ storageFreeBytes }) as LiveStats;

  it.each([
    ['the live free space first', boot(1000, 900), live(250), { total: 1000, free: 250, used: 750, usedPercent: 75 }],
    ['the report before a live figure', boot(1000, 900), live(null), { total: 1000, free: 900, used: 100, usedPercent: 10 }],
    ['no total', boot(null, 900), null, { total: null, free: 900, used: null, usedPercent: null }],
    ['nothing known', null, null, { total: null, free: null, used: null, usedPercent: null }],
  ])('drive space from %s', (_what, report, sample, space) => {
    expect(driveSpace(report, sample)).toEqual(space);
  });
});
