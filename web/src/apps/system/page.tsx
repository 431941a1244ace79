// The System window: the host computer, its load, the drive, the display
// session, network and power, all from the session facts store (the
// desktop's poll keeps it current; this page polls nothing itself).

import { Battery, Cpu, HardDrive, MemoryStick, Monitor, Server, Wifi } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { Badge, KeyValueRow, LineGraph, ProgressBar, RingGauge } from '../../lib/controls';
import { formatBytes, percentOf, UNKNOWN } from '../../lib/format';
import { systemStore } from '../../shell/system';
import { pageMount } from '../../shell/windows/page';
import { displayBadge, driveSpace } from './facts';
import './system.css';

export const systemTexts = {
  noBattery: 'No battery detected (desktop or AC power).',
  networkNote: "Read from the state of this computer's network interfaces. QuibOS sends no requests to check connectivity.",
};

function Card({ glyph, title, children }: { glyph: ComponentChildren; title: string; children?: ComponentChildren }) {
  return (
    <section class="sys-card">
      <h3 class="sys-card__title">
        <span class="sys-card__glyph" aria-hidden="true">
          {glyph}
        </span>
        {title}
      </h3>
      {children}
    </section>
  );
}

const percentText = (value: number | null | undefined) =>
  typeof value === 'number' && Number.isFinite(value) ? `${Math.round(value)}%` : UNKNOWN;

function SystemPage() {
  const boot = systemStore.boot.value;
  const info = systemStore.info.value;
  const live = systemStore.live.value;
  const storage = boot?.storage ?? null;
  const display = info ? displayBadge(info.display) : null;

  const memTotal = live?.memTotalBytes ?? info?.memTotalBytes ?? null;
  const memAvailable = live?.memAvailableBytes ?? null;
  const memUsed = memTotal !== null && memAvailable !== null ? memTotal - memAvailable : null;
  const memPercent = percentOf(memUsed, memTotal);
  const drive = driveSpace(boot, live);
  const battery = live?.battery;

  return (
    <div class="sys-page">
      <header class="sys-head">
        <div class="sys-head__tile" aria-hidden="true">
          <Server size={28} />
        </div>
        <div class="sys-head__text">
          <h2 class="sys-head__name">{info?.osName ?? 'Linux'}</h2>
          <div class="sys-head__badges">
            {info?.desktop && <Badge>{info.desktop}</Badge>}
            {display && <Badge tone={display.tone}>{display.text}</Badge>}
            {info && <Badge>{info.arch}</Badge>}
            {info?.kernel && <Badge>{`Linux ${info.kernel}`}</Badge>}
          </div>
        </div>
      </header>
      <div class="sys-cards">
        <Card glyph={<Cpu size={14} />} title="Processor">
          <div class="sys-meter">
            <RingGauge percent={live?.cpuPercent} size={76} stroke={6} label="Processor load">
              <span class="sys-meter__value">{percentText(live?.cpuPercent)}</span>
            </RingGauge>
            <div class="sys-meter__text">
              <div class="sys-meter__main" title={info?.cpuModel ?? undefined}>
                {info?.cpuModel ?? 'Unknown CPU'}
              </div>
              <div class="sys-meter__sub">{info ? `${info.cpuCount} threads` : UNKNOWN}</div>
              <LineGraph values={systemStore.cpuHistory.value} width={220} height={36} fill label="Processor history" />
            </div>
          </div>
        </Card>
        <Card glyph={<MemoryStick size={14} />} title="Memory">
          <div class="sys-meter">
            <RingGauge percent={memPercent} size={76} stroke={6} label="Memory in use">
              <span class="sys-meter__value">{percentText(memPercent)}</span>
            </RingGauge>
            <div class="sys-meter__text">
              <div class="sys-meter__main">{`${formatBytes(memUsed)} of ${formatBytes(memTotal)}`}</div>
              <div class="sys-meter__sub">{`${formatBytes(memAvailable)} available`}</div>
              <LineGraph values={systemStore.memHistory.value} width={220} height={36} fill label="Memory history" />
            </div>
          </div>
        </Card>
        <Card glyph={<HardDrive size={14} />} title="QuibOS drive">
          <ProgressBar percent={drive.usedPercent} label="Drive space used" />
          <div class="sys-split">
            <span>{`${formatBytes(drive.used)} used`}</span>
            <span>{`${formatBytes(drive.free)} free`}</span>
          </div>
          <KeyValueRow label="Filesystem" value={storage?.fsType || UNKNOWN} />
          <KeyValueRow label="Device" value={storage?.device ?? UNKNOWN} mono />
          <KeyValueRow label="Mounted at" value={storage?.mountPoint ?? UNKNOWN} mono />
        </Card>
        <Card glyph={<Monitor size={14} />} title="Session">
          <KeyValueRow label="Desktop environment" value={info ? (info.desktop ?? 'Not reported') : UNKNOWN} />
          <KeyValueRow label="Display server" value={display?.text ?? UNKNOWN} />
          <KeyValueRow label="Session type" value={info?.display.sessionType ?? UNKNOWN} />
          <KeyValueRow label="Runtime" value={info ? (info.inAppImage ? 'AppImage' : 'native binary') : UNKNOWN} />
        </Card>
        <Card glyph={<Wifi size={14} />} title="Network">
          <div class="sys-network">
            <span
              class={`sys-dot ${live ? (live.online ? 'sys-dot--on' : 'sys-dot--off') : ''}`}
              aria-hidden="true"
            />
            <span>{live ? (live.online ? 'Connected' : 'No active connection') : UNKNOWN}</span>
          </div>
          <p class="sys-note">{systemTexts.networkNote}</p>
        </Card>
        <Card glyph={<Battery size={14} />} title="Power">
          {!live ? (
            <div>{UNKNOWN}</div>
          ) : battery ? (
            <>
              <ProgressBar percent={battery.percent} label="Battery" />
              <div class="sys-split">
                <span>{`${typeof battery.percent === 'number' ? Math.round(battery.percent) : UNKNOWN}% · ${
                  battery.charging ? 'charging' : 'on battery'
                }`}</span>
              </div>
            </>
          ) : (
            <div class="sys-muted">{systemTexts.noBattery}</div>
          )}
        </Card>
      </div>
    </div>
  );
}

export const mount = pageMount(SystemPage);
