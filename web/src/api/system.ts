// The host computer: its profile, its live figures, the program's window
// scale and the program's log.

import { callCommand } from '../lib/bridge';

export interface DisplayInfo {
  server: 'wayland' | 'x11' | 'unknown';
  xwayland: boolean;
  sessionType: string | null;
}

/** The host computer's facts that do not change during a session. */
export interface SystemInfo {
  osName: string;
  osId: string | null;
  osVersion: string | null;
  kernel: string | null;
  arch: string;
  desktop: string | null;
  display: DisplayInfo;
  cpuModel: string | null;
  cpuCount: number;
  memTotalBytes: number | null;
  inAppImage: boolean;
  lowResource: boolean;
  lowResourceReasons: string[];
}

export interface BatteryInfo {
  percent: number | null;
  charging: boolean;
}

/** One sample of the figures that change. */
export interface LiveStats {
  cpuPercent: number | null;
  memTotalBytes: number | null;
  memAvailableBytes: number | null;
  battery: BatteryInfo | null;
  online: boolean;
  storageFreeBytes: number | null;
}

export const systemCommands = {
  setInterfaceScale: (scale: number) => callCommand<null>('set_interface_scale', { scale }),
  systemInfo: () => callCommand<SystemInfo>('system_info'),
  liveStats: () => callCommand<LiveStats>('live_stats'),
  logsTail: (lines = 200) => callCommand<string[]>('logs_tail', { lines }),
};
