// The USB Drive window: the drive the portable folder lives on, what each
// data folder takes, the folder in the host's own file manager, and Eject.

import { useEffect, useId, useState } from 'preact/hooks';
import { FolderOpen, Power, SquareArrowOutUpRight, Usb } from 'lucide-preact';
import { portableFolderCommands, type FolderUsage } from '../../api/drive';
import { errorText } from '../../lib/bridge';
import { Badge, Button, SectionHeading } from '../../lib/controls';
import { formatBytes } from '../../lib/format';
import { showNotification } from '../../shell/notifications';
import { overlayStore } from '../../shell/overlay';
import { systemStore } from '../../shell/system';
import { pageMount } from '../../shell/windows/page';
import { windowStore } from '../../shell/windows/store';
import { driveSpace } from '../system/facts';
import { driveName, folderLook, folderPath, usageBars, usageSize } from './usage';
import './drive.css';

export const driveTexts = {
  hostTooltip: "Open the QuibOS folder in this computer's own file manager",
  openFailed: "Couldn't open folder",
};

/** How many placeholders stand in the list until the sizes arrive. */
export const USAGE_PLACEHOLDERS = 6;

const RING_SIZE = 156;
const RING_RADIUS = 64;
const RING_STROKE = 10;

function DriveRing({ usedPercent, free }: { usedPercent: number | null; free: number | null }) {
  const gradient = useId();
  const circumference = 2 * Math.PI * RING_RADIUS;
  const share = Math.min(100, Math.max(0, usedPercent ?? 0)) / 100;
  const centre = RING_SIZE / 2;
  return (
    <div class="drv-ring" role="img" aria-label="Drive space used">
      <svg width={RING_SIZE} height={RING_SIZE} viewBox={`0 0 ${RING_SIZE} ${RING_SIZE}`} aria-hidden="true">
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stop-color="var(--accent)" />
            <stop offset="100%" stop-color="#f472b6" />
          </linearGradient>
        </defs>
        <circle class="drv-ring__track" cx={centre} cy={centre} r={RING_RADIUS} stroke-width={RING_STROKE} fill="none" />
        <circle
          class="drv-ring__arc"
          cx={centre}
          cy={centre}
          r={RING_RADIUS}
          stroke-width={RING_STROKE}
          fill="none"
          stroke={`url(#${gradient})`}
          stroke-linecap={share > 0 ? 'round' : 'butt'}
          stroke-dasharray={`${circumference}`}
          stroke-dashoffset={`${circumference * (1 - share)}`}
          transform={`rotate(-90 ${centre} ${centre})`}
        />
      </svg>
      <div class="drv-ring__content">
        <Usb size={18} aria-hidden="true" />
        <span class="drv-ring__free">{formatBytes(free, 1)}</span>
        <span class="drv-ring__word">free</span>
      </div>
    </div>
  );
}

function UsageTile({ entry, bar, root }: { entry: FolderUsage; bar: number; root: string }) {
  const look = folderLook(entry.name);
  const Glyph = look.glyph;
  return (
    <button type="button" class="drv-tile" data-folder={entry.name} onClick={() => windowStore.open('files', { path: folderPath(root, entry.name) })}>
      <span class="drv-tile__glyph" aria-hidden="true">
        <Glyph size={16} />
      </span>
      <span class="drv-tile__text">
        <span class="drv-tile__line">
          <span class="drv-tile__label">{look.label}</span>
          <span class="drv-tile__size">{usageSize(entry)}</span>
        </span>
        <span class="drv-tile__bar">
          <span class="drv-tile__fill" style={{ width: `${bar}%` }} />
        </span>
      </span>
    </button>
  );
}

function DrivePage() {
  const [usage, setUsage] = useState<FolderUsage[] | null>(null);
  useEffect(() => {
    let gone = false;
    portableFolderCommands.portableUsage().then(
      (answer) => {
        if (!gone) setUsage(answer);
      },
      () => {
        // The placeholders stay.
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const boot = systemStore.boot.value;
  const live = systemStore.live.value;
  const storage = boot?.storage ?? null;
  const root = boot?.root ?? '';
  const space = driveSpace(boot, live);
  const bars = usage ? usageBars(usage) : [];

  const openOnHost = () => {
    portableFolderCommands.openPortableFolder(null).catch((failure: unknown) => {
      showNotification(driveTexts.openFailed, errorText(failure), 'error');
    });
  };

  return (
    <div class="drv-page">
      <header class="drv-head">
        <DriveRing usedPercent={space.usedPercent} free={space.free} />
        <div class="drv-head__text">
          <div class="drv-head__caption">QuibOS drive</div>
          <h2 class="drv-head__name">{driveName(storage?.mountPoint)}</h2>
          <div class="drv-head__root">{root}</div>
          <div class="drv-head__badges">
            {storage?.fsType && <Badge tone="accent">{storage.fsType}</Badge>}
            {storage?.device && <Badge>{storage.device}</Badge>}
            {storage?.usb && <Badge>USB</Badge>}
            {space.total !== null && <Badge>{`${formatBytes(space.total)} total`}</Badge>}
          </div>
          <div class="drv-head__actions">
            <Button icon={<FolderOpen size={14} />} disabled={!boot} onClick={() => windowStore.open('files', { path: folderPath(root, 'files') })}>
              Browse in Files
            </Button>
            <Button icon={<SquareArrowOutUpRight size={14} />} title={driveTexts.hostTooltip} onClick={openOnHost}>
              Host file manager
            </Button>
            <Button
              variant="primary"
              icon={<Power size={14} />}
              disabled={!boot?.ejectAvailable}
              title={boot && !boot.ejectAvailable ? (boot.ejectUnavailableReason ?? undefined) : undefined}
              onClick={() => overlayStore.askShutdown(true)}
            >
              Eject
            </Button>
          </div>
        </div>
      </header>
      <SectionHeading title="What's on the drive" />
      <div class="drv-tiles" aria-busy={usage === null}>
        {usage === null
          ? Array.from({ length: USAGE_PLACEHOLDERS }, (_, i) => <div key={i} class="drv-tile drv-tile--placeholder" />)
          : usage.map((entry, i) => <UsageTile key={entry.name} entry={entry} bar={bars[i]!} root={root} />)}
      </div>
    </div>
  );
}

export const mount = pageMount(DrivePage);
