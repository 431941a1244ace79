// The applications installed on the host computer, the programs started
// from the desktop, and the host's opener for addresses.

import { callCommand } from '../lib/bridge';

/** An installed application of the host (`apps_list`). */
export interface AppInfo {
  id: string;
  name: string;
  genericName: string | null;
  comment: string | null;
  categories: string[];
  keywords: string[];
  terminal: boolean;
  exec: string;
  hasIcon: boolean;
  source: 'system' | 'user' | 'flatpak' | 'snap';
}

/** A program started from the desktop (`apps_running`). */
export interface RunningApp {
  pid: number;
  appId: string;
  name: string;
  startedAt: number;
}

export const appsCommands = {
  appsList: (refresh = false) => callCommand<AppInfo[]>('apps_list', { refresh }),
  appIcon: (id: string) => callCommand<string | null>('app_icon', { id }),
  appLaunch: (id: string) => callCommand<null>('app_launch', { id }),
  appsRunning: () => callCommand<RunningApp[]>('apps_running'),
};

/** Opens an address with the host's own opener (its browser, for a web address). */
export const openExternal = (url: string) => callCommand('open_external', { url });
