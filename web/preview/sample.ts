// Sample data of the design preview. None of it is the system's behaviour;
// it only gives the pages something plausible to show.

import type {
  ActionLogEntry,
  AppInfo,
  BootInfo,
  FolderUsage,
  LiveStats,
  Notification,
  PluginInfo,
  SystemInfo,
} from '../src/api';

const GiB = 1024 ** 3;

export const LAYOUT_FOLDERS = [
  'files',
  'conversations',
  'config',
  'data',
  'database',
  'themes',
  'plugins',
  'backups',
  'logs',
  'cache',
];

export const SAMPLE_ROOT = '/media/alex/QUIBOS/QuibOS';
export const SAMPLE_ELSEWHERE = '/media/alex/QUIBOS1/QuibOS';

export const sampleBoot: BootInfo = {
  version: '0.1.0',
  root: SAMPLE_ROOT,
  source: 'appImage',
  firstRun: false,
  storage: {
    mountPoint: '/media/alex/QUIBOS',
    fsType: 'exfat',
    device: '/dev/sdb1',
    disk: '/dev/sdb',
    removable: true,
    usb: true,
    readOnly: false,
    noexec: false,
    totalBytes: 61_530_439_680,
    freeBytes: 40_106_876_928,
  },
  uncleanPrevious: false,
  integrity: null,
  warnings: [],
  ejectAvailable: true,
  ejectUnavailableReason: null,
  layout: LAYOUT_FOLDERS,
};

export function sampleSystemInfo(lowres: boolean): SystemInfo {
  const memTotalBytes = lowres ? 3.8 * GiB : 15.5 * GiB;
  const cpuCount = lowres ? 2 : 8;
  const lowResourceReasons = lowres
    ? [`This computer has ${(memTotalBytes / GiB).toFixed(1)} GB of memory.`, `It has ${cpuCount} processor cores.`]
    : [];
  return {
    osName: 'Debian GNU/Linux 12 (bookworm)',
    osId: 'debian',
    osVersion: '12',
    kernel: '6.1.0-28-amd64',
    arch: 'x86_64',
    desktop: 'GNOME',
    display: { server: 'wayland', xwayland: true, sessionType: 'wayland' },
    cpuModel: lowres ? 'Intel(R) Celeron(R) N4020 CPU @ 1.10GHz' : 'AMD Ryzen 7 7840U w/ Radeon 780M Graphics',
    cpuCount,
    memTotalBytes,
    inAppImage: true,
    lowResource: lowres,
    lowResourceReasons,
  };
}

/** A live sample that wanders smoothly; the first one has no processor load, as in the program. */
export function sampleLive(tick: number, lowres: boolean): LiveStats {
  const memTotalBytes = sampleSystemInfo(lowres).memTotalBytes ?? 0;
  const wave = (period: number, phase: number) => (Math.sin(tick / period + phase) + 1) / 2;
  return {
    cpuPercent: tick === 0 ? null : Math.round((8 + 40 * wave(3, 0) * wave(7, 1)) * 10) / 10,
    memTotalBytes,
    memAvailableBytes: Math.round(memTotalBytes * (0.45 + 0.1 * wave(11, 2))),
    battery: { percent: 76, charging: false },
    online: true,
    storageFreeBytes: sampleBoot.storage?.freeBytes ?? null,
  };
}

export function sampleNotifications(now: number): Notification[] {
  return [
    {
      id: 3,
      title: 'Automatic backup saved',
      body: 'quibos-backup-2025-03-01-140709.zip is in the backups folder on your drive.',
      level: 'success',
      source: 'quibos',
      createdAt: now - 600,
      read: false,
    },
    {
      id: 2,
      title: 'Plugin installed',
      body: 'Pomodoro is ready in the launcher.',
      level: 'info',
      source: 'quibos',
      createdAt: now - 7200,
      read: true,
    },
    {
      id: 1,
      title: 'Your drive is almost full',
      body: 'Less than 256 MB is free. Free up space so QuibOS can keep saving safely.',
      level: 'warning',
      source: 'quibos',
      createdAt: now - 90000,
      read: true,
    },
  ];
}

export function sampleActionLog(now: number): ActionLogEntry[] {
  const entry = (
    id: number,
    age: number,
    actor: ActionLogEntry['actor'],
    action: string,
    detail: string,
    more: Partial<ActionLogEntry> = {},
  ): ActionLogEntry => ({
    id,
    ts: now - age,
    actor,
    action,
    detail,
    outcome: 'ok' as const,
    conversationId: null,
    thumb: null,
    ...more,
  });
  const task = { conversationId: 'c-desktop-tidy' };
  return [
    entry(10, 20, 'claude', 'computer.task', 'Rename the screenshots on the desktop by date', {
      ...task,
      outcome: 'finished after 3 steps' as ActionLogEntry['outcome'],
    }),
    entry(9, 25, 'claude', 'computer.click', 'Clicked “Rename” in the file manager', { ...task, thumb: 'shot-2' }),
    entry(8, 28, 'claude', 'computer.screenshot', 'Looked at the screen', { ...task, thumb: 'shot-gone' }),
    entry(7, 40, 'user', 'file.delete', 'old-notes.txt', { outcome: 'failed' }),
    entry(6, 30, 'system', 'session.start', `0.1.0 from ${SAMPLE_ROOT}`),
    entry(5, 3000, 'claude', 'file.create', 'Notes/trip-plan.md'),
    entry(4, 3500, 'user', 'file.rename', 'IMG_2041.jpg → lake.jpg'),
    entry(3, 7000, 'user', 'terminal.open', 'bash'),
    entry(2, 90000, 'system', 'backup.auto', 'quibos-backup-2025-02-28-090000.zip'),
    entry(1, 90400, 'system', 'session.end', 'Clean shutdown'),
  ];
}

/** A picture of a desktop, standing in for Claude's screenshots. */
export const SAMPLE_SHOT = `data:image/svg+xml;base64,${btoa(
  '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180" viewBox="0 0 320 180">' +
    '<rect width="320" height="180" fill="#1e1b4b"/><rect x="0" y="0" width="320" height="14" fill="#312e81"/>' +
    '<rect x="40" y="36" width="160" height="110" rx="6" fill="#e0e7ff"/>' +
    '<rect x="52" y="50" width="90" height="10" rx="3" fill="#6366f1"/>' +
    '<circle cx="230" cy="90" r="12" fill="none" stroke="#f472b6" stroke-width="4"/></svg>',
)}`;

export const sampleUsage: FolderUsage[] = LAYOUT_FOLDERS.map((name, index) => ({
  name,
  bytes: [2_913_402_112, 48_201_553, 4_096, 1_228_800, 9_437_184, 12_288, 3_145_728, 1_610_612_736, 524_288, 88_080_384][
    index
  ] ?? 0,
  truncated: false,
}));

export const sampleApps: AppInfo[] = [
  {
    id: 'org.mozilla.firefox.desktop',
    name: 'Firefox',
    genericName: 'Web Browser',
    comment: 'Browse the World Wide Web',
    categories: ['Network', 'WebBrowser'],
    keywords: ['internet', 'www'],
    terminal: false,
    exec: 'firefox %u',
    hasIcon: false,
    source: 'system',
  },
  {
    id: 'org.gnome.TextEditor.desktop',
    name: 'Text Editor',
    genericName: 'Text Editor',
    comment: 'Edit text files',
    categories: ['Utility', 'TextEditor'],
    keywords: ['text', 'plaintext'],
    terminal: false,
    exec: 'gnome-text-editor %U',
    hasIcon: false,
    source: 'system',
  },
  {
    id: 'htop.desktop',
    name: 'Htop',
    genericName: 'Process Viewer',
    comment: 'Show system processes',
    categories: ['System', 'Monitor'],
    keywords: ['system', 'process'],
    terminal: true,
    exec: 'htop',
    hasIcon: false,
    source: 'system',
  },
];

export const sampleLogLines = [
  '2025-03-01 14:07:09 INFO  quib_core::runtime: QuibOS 0.1.0 starting',
  '2025-03-01 14:07:09 INFO  quib_core::runtime: database ready (schema 4)',
  '2025-03-01 14:07:10 INFO  quibos_lib: window main shown',
];

/** An installed plugin with one panel. */
export const samplePlugins: PluginInfo[] = [
  {
    id: 'pomodoro',
    name: 'Pomodoro',
    version: '0.3.1',
    description: 'A focus timer with short breaks',
    author: 'Sam Rivera',
    icon: null,
    enabled: true,
    status: 'enabled',
    error: null,
    permissions: [
      {
        id: 'notifications',
        title: 'Show notifications',
        description: 'Can show notifications on your desktop (at most 10 a minute).',
        risk: 'low',
        granted: true,
        new: false,
      },
    ],
    panels: [{ id: 'timer', title: 'Pomodoro', width: 380, height: 460, entry: 'index.html' }],
    tools: [],
    fileActions: [],
    terminalSnippets: [],
    hasBackground: false,
    background: null,
    bundled: false,
    sizeBytes: 12_288,
    storageBytes: 0,
  },
];
