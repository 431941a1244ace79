// The desktop surface: the pointer light, the desktop icons, the clock and
// system pulse widgets, and the desktop's context menu.

import { AppWindow, Cpu, HardDrive, Image, Palette, Rocket, Sparkles, Usb, Wifi, WifiOff } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { LineGraph, ProgressBar, RingGauge } from '../../lib/controls';
import { DisposableStore, listen } from '../../lib/disposables';
import { formatBytes, formatClockTime, formatDate, percentOf, UNKNOWN } from '../../lib/format';
import { appearance } from '../appearance';
import { launchableItems, type LaunchableItem } from '../launchable';
import { overlayStore } from '../overlay';
import { appOrder } from '../registry';
import { readStoredSetting, settingsStore } from '../settings';
import { systemStore } from '../system';
import { ItemPicture } from '../tiles';
import { useNow } from '../topbar/TopBar';
import { windowStore } from '../windows/store';
import { desktopItems, iconSize, menuPosition, nextAccent, nextWallpaper, widgetsHidden } from './surface';

export const surfaceTexts = {
  openLauncher: 'Open launcher',
  launcherHint: 'Ctrl Space',
  applications: 'Applications',
  systemMonitor: 'System monitor',
  nextWallpaper: 'Next wallpaper',
  nextAccent: 'Next accent colour',
  personalize: 'Personalize…',
  runningFrom: 'Running from ',
  usb: 'USB',
  drive: 'drive',
  pulse: 'System pulse',
  online: 'Online',
  offline: 'Offline',
  cpu: 'cpu',
  history: 'Last 90 seconds',
  memory: 'Memory',
  quibosDrive: 'QuibOS drive',
  free: (free: string) => `${free} free`,
};

/** The light that follows the pointer: its position goes to two style variables, at most once a frame. */
export function PointerLight({ host }: { host: () => HTMLElement | null }) {
  useEffect(() => {
    const element = host();
    if (!element) return undefined;
    const running = new DisposableStore();
    let frame = 0;
    let x = 0;
    let y = 0;
    running.add(
      listen(
        window,
        'pointermove',
        (event) => {
          x = event.clientX;
          y = event.clientY;
          if (frame) return;
          frame = requestAnimationFrame(() => {
            frame = 0;
            element.style.setProperty('--mx', `${x}px`);
            element.style.setProperty('--my', `${y}px`);
          });
        },
        { passive: true },
      ),
    );
    running.add(() => cancelAnimationFrame(frame));
    return () => running.dispose();
  }, []);
  return <div class="pointer-light" aria-hidden="true" />;
}

function DesktopIcon({ item, size, selected, onSelect }: { item: LaunchableItem; size: { tile: number; cell: number }; selected: boolean; onSelect: () => void }) {
  return (
    <button
      type="button"
      class={`desktop-icon ${selected ? 'is-selected' : ''}`}
      style={{ width: `${size.cell}px` }}
      data-desktop-key={item.key}
      onClick={(event) => {
        event.stopPropagation();
        onSelect();
      }}
      onDblClick={() => item.open()}
      onKeyDown={(event) => {
        if (event.key === 'Enter') item.open();
      }}
    >
      <ItemPicture item={item} size={size.tile} />
      <span class="desktop-icon__title">{item.title}</span>
    </button>
  );
}

export function DesktopIcons() {
  const [selected, setSelected] = useState<string | null>(null);
  const size = iconSize(settingsStore.read('desktop.iconSize'));
  const items = launchableItems.value;
  const shown = desktopItems(settingsStore.read('desktop.items'), appOrder)
    .map((key) => items.find((item) => item.key === key))
    .filter((item): item is LaunchableItem => item !== undefined);
  return (
    <div
      class="desktop-icons"
      onFocusOut={(event) => {
        if (!(event.currentTarget as HTMLElement).contains(event.relatedTarget as Node | null)) setSelected(null);
      }}
    >
      {shown.map((item) => (
        <DesktopIcon key={item.key} item={item} size={size} selected={selected === item.key} onSelect={() => setSelected(item.key)} />
      ))}
    </div>
  );
}

export function ClockWidget() {
  const now = useNow(1000);
  const boot = systemStore.boot.value;
  const info = systemStore.info.value;
  const storage = boot?.storage ?? null;
  return (
    <div class="clock-widget">
      <div class="clock-widget__time">{formatClockTime(now, settingsStore.read('clock.24h') === true, false)}</div>
      <div class="clock-widget__date">{formatDate(now)}</div>
      {storage && (
        <div class="clock-widget__pill">
          <span class="clock-widget__dot" aria-hidden="true" />
          {surfaceTexts.runningFrom}
          {storage.usb ? surfaceTexts.usb : surfaceTexts.drive}
          {` · ${storage.fsType}`}
          {info ? ` · ${info.osName}` : ''}
        </div>
      )}
    </div>
  );
}

export function PulseWidget() {
  const live = systemStore.live.value;
  const boot = systemStore.boot.value;
  const cpu = live?.cpuPercent;
  const total = live?.memTotalBytes ?? null;
  const available = live?.memAvailableBytes ?? null;
  const used = total !== null && available !== null ? total - available : null;
  const storage = boot?.storage ?? null;
  const free = live?.storageFreeBytes ?? storage?.freeBytes ?? null;
  const driveTotal = storage?.totalBytes ?? null;
  const online = live === null ? null : live.online;
  return (
    <section class="pulse-widget glass" aria-label={surfaceTexts.pulse}>
      <header class="pulse-widget__head">
        <span>{surfaceTexts.pulse}</span>
        <span class={`pulse-widget__net ${online === true ? 'is-good' : online === false ? 'is-bad' : ''}`}>
          {online === false ? <WifiOff size={13} aria-hidden="true" /> : <Wifi size={13} aria-hidden="true" />}
          {online === null ? UNKNOWN : online ? surfaceTexts.online : surfaceTexts.offline}
        </span>
      </header>
      <div class="pulse-widget__cpu">
        <RingGauge percent={cpu} size={64} stroke={5} label={surfaceTexts.cpu}>
          <span class="pulse-widget__figure">{typeof cpu === 'number' ? Math.round(cpu) : UNKNOWN}</span>
          <span class="pulse-widget__caption">{surfaceTexts.cpu}</span>
        </RingGauge>
        <div class="pulse-widget__graph">
          <LineGraph values={systemStore.cpuHistory.value} width={190} height={40} fill label={surfaceTexts.cpu} />
          <span class="pulse-widget__caption">{surfaceTexts.history}</span>
        </div>
      </div>
      <div class="pulse-widget__row">
        <span>{surfaceTexts.memory}</span>
        <span>{`${formatBytes(used)} / ${formatBytes(total)}`}</span>
      </div>
      <ProgressBar percent={percentOf(used, total)} label={surfaceTexts.memory} />
      <div class="pulse-widget__row">
        <span class="pulse-widget__label">
          {storage?.usb ? <Usb size={13} aria-hidden="true" /> : <HardDrive size={13} aria-hidden="true" />}
          {surfaceTexts.quibosDrive}
        </span>
        <span>{surfaceTexts.free(formatBytes(free))}</span>
      </div>
      <ProgressBar
        percent={percentOf(driveTotal !== null && free !== null ? driveTotal - free : null, driveTotal)}
        label={surfaceTexts.quibosDrive}
      />
    </section>
  );
}

/** Whether the widgets give way to a maximised window. */
export function useWidgetsHidden(): boolean {
  return widgetsHidden(windowStore.windows.value);
}

interface MenuEntry {
  label: string;
  hint?: string;
  icon: ComponentChildren;
  run: () => void;
}

export function DesktopMenu({ x, y, onClose }: { x: number; y: number; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const running = new DisposableStore();
    const outside = (event: Event) => {
      if (!menu.current?.contains(event.target as Node)) onClose();
    };
    running.add(listen(window, 'pointerdown', outside, true));
    running.add(listen(window, 'contextmenu', outside, true));
    running.add(
      listen(window, 'keydown', (event) => {
        if (event.key === 'Escape') {
          event.stopPropagation();
          onClose();
        }
      }, true),
    );
    menu.current?.querySelector<HTMLElement>('button')?.focus();
    return () => running.dispose();
  }, []);
  const { left, top } = menuPosition(x, y, window.innerWidth, window.innerHeight);
  const entries: (MenuEntry | null)[] = [
    { label: surfaceTexts.openLauncher, hint: surfaceTexts.launcherHint, icon: <Rocket size={14} />, run: () => overlayStore.setOverlay('launcher') },
    { label: surfaceTexts.applications, icon: <AppWindow size={14} />, run: () => void windowStore.open('apps') },
    { label: surfaceTexts.systemMonitor, icon: <Cpu size={14} />, run: () => void windowStore.open('system') },
    null,
    {
      label: surfaceTexts.nextWallpaper,
      icon: <Image size={14} />,
      run: () => void settingsStore.set('appearance.wallpaper', nextWallpaper(readStoredSetting('appearance.wallpaper'))),
    },
    {
      label: surfaceTexts.nextAccent,
      icon: <Sparkles size={14} />,
      run: () => void settingsStore.set('appearance.accent', nextAccent(readStoredSetting('appearance.accent'))),
    },
    { label: surfaceTexts.personalize, icon: <Palette size={14} />, run: () => void windowStore.open('settings', { section: 'appearance' }) },
  ];
  return (
    <div ref={menu} class="desktop-menu glass-strong" role="menu" style={{ left: `${left}px`, top: `${top}px` }}>
      {entries.map((entry, index) =>
        entry === null ? (
          <div key={`sep-${index}`} class="desktop-menu__separator" role="separator" />
        ) : (
          <button
            key={entry.label}
            type="button"
            role="menuitem"
            class="desktop-menu__entry"
            onClick={() => {
              onClose();
              entry.run();
            }}
          >
            <span class="desktop-menu__icon" aria-hidden="true">
              {entry.icon}
            </span>
            <span>{entry.label}</span>
            {entry.hint && <span class="desktop-menu__hint">{entry.hint}</span>}
          </button>
        ),
      )}
    </div>
  );
}

/** Whether the pointer light shows: the setting, with animations effectively on. */
export function pointerLightOn(): boolean {
  return appearance.cursorGlow.value && appearance.motion.value;
}
