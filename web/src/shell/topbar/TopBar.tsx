// The top bar along the upper edge: the launcher button and the focused
// window's name, the clock, and the drive, processor, network, battery,
// notification and power items.

import { useComputed } from '@preact/signals';
import { Battery, BatteryCharging, Bell, Cpu, Power, Usb, Wifi, WifiOff } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { LineGraph } from '../../lib/controls';
import { formatBytes, formatClockTime, formatDate, UNKNOWN } from '../../lib/format';
import { insideProgram } from '../../lib/bridge';
import { notificationStore } from '../notifications';
import { overlayStore } from '../overlay';
import { settingsStore } from '../settings';
import { systemStore } from '../system';
import { windowTitle } from '../windows/Frame';
import { windowStore } from '../windows/store';

export const topBarTexts = {
  product: 'QuibOS',
  launcherTooltip: 'Launcher (Ctrl+Space)',
  desktop: 'Desktop',
  preview: 'Design preview · sample data',
  driveFree: (free: string) => `${free} free`,
  driveTooltip: (mountPoint: string) => `QuibOS is running from ${mountPoint}`,
  cpu: 'CPU usage',
  online: 'Network connected',
  offline: 'No network connection',
  charging: 'Charging',
  onBattery: 'On battery',
  notifications: 'Notifications',
  power: 'Shut down',
};

/** How many processor samples the top bar's graph shows. */
export const TOP_BAR_CPU_SAMPLES = 24;

/** A percentage as the top bar shows it: rounded with "%", or "—" when unknown. */
export function percentLabel(value: number | null | undefined): string {
  return typeof value === 'number' && Number.isFinite(value) ? `${Math.round(value)}%` : UNKNOWN;
}

/** The current time, redrawn every `ms`. */
export function useNow(ms = 1000): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), ms);
    return () => clearInterval(timer);
  }, [ms]);
  return now;
}

/** The product's mark. */
export function Logo({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" class="topbar-logo">
      <defs>
        <linearGradient id="quibos-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0%" stop-color="#c4b5fd" />
          <stop offset="100%" stop-color="#8b5cf6" />
        </linearGradient>
      </defs>
      <circle cx="11" cy="11" r="7.5" fill="none" stroke="url(#quibos-logo)" stroke-width="3" />
      <path d="M15.5 15.5 L20.5 20.5" stroke="url(#quibos-logo)" stroke-width="3" stroke-linecap="round" />
    </svg>
  );
}

function Clock() {
  const now = useNow(1000);
  const open = overlayStore.overlay.value === 'notifications';
  const time = formatClockTime(now, settingsStore.read('clock.24h') === true, settingsStore.read('clock.seconds') === true);
  const text = `${formatDate(now, 'short')}  ${time}`;
  return (
    <button type="button" class="topbar-clock" aria-pressed={open} onClick={() => overlayStore.toggle('notifications')}>
      {text}
    </button>
  );
}

function FocusedName() {
  const name = useComputed(() => {
    const id = windowStore.focusedId.value;
    const focused = id ? windowStore.windows.value.find((w) => w.id === id) : undefined;
    return focused ? windowTitle(focused) : topBarTexts.desktop;
  });
  return <span class="topbar-focused">{name.value}</span>;
}

export function TopBar() {
  const overlay = overlayStore.overlay.value;
  const boot = systemStore.boot.value;
  const live = systemStore.live.value;
  const storage = boot?.storage ?? null;
  const free = live?.storageFreeBytes ?? storage?.freeBytes ?? null;
  const cpu = systemStore.cpuHistory.value.slice(-TOP_BAR_CPU_SAMPLES);
  const online = live?.online === true;
  const offline = live !== null && live.online === false;
  const battery = live?.battery ?? null;
  const unread = notificationStore.items.value.some((n) => !n.read);
  return (
    <header class="topbar">
      <div class="topbar-left">
        <button
          type="button"
          class="topbar-launcher"
          title={topBarTexts.launcherTooltip}
          aria-pressed={overlay === 'launcher'}
          onClick={() => overlayStore.toggle('launcher')}
        >
          <Logo />
          <span>{topBarTexts.product}</span>
        </button>
        <span class="topbar-divider" aria-hidden="true" />
        <FocusedName />
        {!insideProgram && <span class="topbar-preview">{topBarTexts.preview}</span>}
      </div>
      <div class="topbar-centre">
        <Clock />
      </div>
      <div class="topbar-right">
        {storage && (
          <button
            type="button"
            class="topbar-item"
            title={topBarTexts.driveTooltip(storage.mountPoint)}
            onClick={() => windowStore.open('drive')}
          >
            <Usb size={14} aria-hidden="true" />
            <span>{topBarTexts.driveFree(formatBytes(free, 0))}</span>
          </button>
        )}
        <button type="button" class="topbar-item" title={topBarTexts.cpu} onClick={() => windowStore.open('system')}>
          <Cpu size={14} aria-hidden="true" />
          <LineGraph values={cpu} width={40} height={14} label={topBarTexts.cpu} />
          <span class="topbar-item__figure">{percentLabel(live?.cpuPercent)}</span>
        </button>
        <button
          type="button"
          class={`topbar-item ${offline ? 'is-bad' : ''}`}
          title={online ? topBarTexts.online : topBarTexts.offline}
          aria-label={online ? topBarTexts.online : topBarTexts.offline}
        >
          {offline ? <WifiOff size={14} aria-hidden="true" /> : <Wifi size={14} aria-hidden="true" />}
        </button>
        {battery && (
          <button type="button" class="topbar-item" title={battery.charging ? topBarTexts.charging : topBarTexts.onBattery}>
            {battery.charging ? <BatteryCharging size={15} aria-hidden="true" /> : <Battery size={15} aria-hidden="true" />}
            <span class="topbar-item__figure">{percentLabel(battery.percent)}</span>
          </button>
        )}
        <button
          type="button"
          class="topbar-item"
          title={topBarTexts.notifications}
          aria-label={topBarTexts.notifications}
          aria-pressed={overlay === 'notifications'}
          onClick={() => overlayStore.toggle('notifications')}
        >
          <Bell size={14} aria-hidden="true" />
          {unread && <span class="topbar-dot" aria-hidden="true" />}
        </button>
        <button
          type="button"
          class="topbar-item"
          title={topBarTexts.power}
          aria-label={topBarTexts.power}
          aria-pressed={overlay === 'power'}
          onClick={() => overlayStore.toggle('power')}
        >
          <Power size={14} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
