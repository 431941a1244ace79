// What the System and USB Drive windows work out from the session facts:
// the display server's badge and the drive's space.

import type { BootInfo } from '../../api/session';
import type { DisplayInfo, LiveStats } from '../../api/system';
import type { BadgeTone } from '../../lib/controls';
import { percentOf } from '../../lib/format';

/** The display server's badge: its name, " + XWayland" when Wayland runs it, amber when unknown. */
export function displayBadge(display: DisplayInfo): { text: string; tone: BadgeTone } {
  if (display.server === 'unknown') return { text: 'Unknown display', tone: 'warn' };
  const name = display.server === 'wayland' ? 'Wayland' : 'X11';
  return { text: display.server === 'wayland' && display.xwayland ? `${name} + XWayland` : name, tone: 'neutral' };
}

export interface DriveSpace {
  total: number | null;
  free: number | null;
  used: number | null;
  /** The used share, 0 to 100; null when unknown. */
  usedPercent: number | null;
}

/** Free from the live sample, else from the start-up report; used = total − free. */
export function driveSpace(boot: BootInfo | null, live: LiveStats | null): DriveSpace {
  const total = boot?.storage?.totalBytes ?? null;
  const free = live?.storageFreeBytes ?? boot?.storage?.freeBytes ?? null;
  const used = total !== null && free !== null ? Math.max(0, total - free) : null;
  return { total, free, used, usedPercent: percentOf(used, total) };
}
