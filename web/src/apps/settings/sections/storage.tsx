// The Storage section: the drive QuibOS runs from, how full it was at
// start, the start-up warnings about it and what each data folder takes.

import { useEffect, useState } from 'preact/hooks';
import { HardDrive } from 'lucide-preact';
import { portableFolderCommands, type FolderUsage } from '../../../api/drive';
import type { BootInfo } from '../../../api/session';
import { errorText } from '../../../lib/bridge';
import { Badge, Button, NoticeBox, Panel, ProgressBar, SectionHeading } from '../../../lib/controls';
import { formatBytes, percentOf, UNKNOWN } from '../../../lib/format';
import { showNotification } from '../../../shell/notifications';
import { systemStore } from '../../../shell/system';
import { SectionHead, Shimmer } from './common';

export const storageTexts = {
  title: 'Storage',
  subtitle: 'Where QuibOS keeps your data and how much room is left.',
  usb: 'USB',
  removable: 'removable',
  readOnly: 'read-only',
  notRemovable: 'not removable',
  open: 'Open',
  openFailed: "Couldn't open folder",
  used: (used: string) => `${used} used`,
  free: (free: string, total: string) => `${free} free of ${total}`,
  folders: 'Folders',
  uses: (size: string) => `QuibOS uses ${size}`,
};

/** The badges of the drive, in order, with their tones. */
export function storageBadges(storage: BootInfo['storage']): { label: string; tone: 'accent' | 'neutral' | 'bad' | 'warn' }[] {
  if (!storage) return [];
  const t = storageTexts;
  const badges: { label: string; tone: 'accent' | 'neutral' | 'bad' | 'warn' }[] = [{ label: storage.fsType, tone: 'accent' }];
  if (storage.usb) badges.push({ label: t.usb, tone: 'neutral' });
  if (storage.removable) badges.push({ label: t.removable, tone: 'neutral' });
  if (storage.readOnly) badges.push({ label: t.readOnly, tone: 'bad' });
  if (!storage.usb && !storage.removable) badges.push({ label: t.notRemovable, tone: 'warn' });
  return badges;
}

/** A folder's size as its row shows it: "+" after it when the count stopped early. */
export function folderSize(entry: FolderUsage): string {
  return formatBytes(entry.bytes) + (entry.truncated ? '+' : '');
}

export async function openPortableRoot(open = portableFolderCommands.openPortableFolder): Promise<void> {
  try {
    await open(null);
  } catch (failure) {
    showNotification(storageTexts.openFailed, errorText(failure), 'error');
  }
}

export function StorageSection() {
  const t = storageTexts;
  const boot = systemStore.boot.value;
  const storage = boot?.storage ?? null;
  const [usage, setUsage] = useState<FolderUsage[] | null>(null);
  useEffect(() => {
    let live = true;
    portableFolderCommands.portableUsage().then(
      (entries) => live && setUsage(entries),
      // A failed count leaves the placeholder.
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const total = storage?.totalBytes ?? null;
  const free = storage?.freeBytes ?? null;
  const used = total !== null && free !== null ? total - free : null;
  const sum = usage ? usage.reduce((all, entry) => all + entry.bytes, 0) : null;
  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <Panel class="settings-drive">
        <div class="settings-drive__head">
          <span class="settings-drive__tile" aria-hidden="true">
            <HardDrive size={22} />
          </span>
          <div class="settings-drive__text">
            <div class="settings-mono settings-selectable" data-field="root">
              {boot?.root ?? UNKNOWN}
            </div>
            <div class="settings-drive__badges">
              {storageBadges(storage).map((badge) => (
                <Badge key={badge.label} tone={badge.tone}>
                  {badge.label}
                </Badge>
              ))}
            </div>
          </div>
          <Button onClick={() => void openPortableRoot()}>{t.open}</Button>
        </div>
        <ProgressBar percent={percentOf(used, total) ?? 0} />
        <div class="settings-drive__figures">
          <span>{t.used(formatBytes(used))}</span>
          <span>{t.free(formatBytes(free), formatBytes(total))}</span>
        </div>
      </Panel>
      {(boot?.warnings ?? []).map((warning, index) => (
        <NoticeBox key={`${warning.code}-${index}`} tone="warn" title={warning.title}>
          {warning.detail}
        </NoticeBox>
      ))}
      <SectionHeading title={t.folders} aside={sum !== null ? <span>{t.uses(formatBytes(sum))}</span> : undefined} />
      <Panel>
        {usage === null ? (
          <Shimmer height={120} />
        ) : (
          usage.map((entry) => (
            <div class="settings-folder" key={entry.name}>
              <span class="settings-mono">{entry.name}/</span>
              <span class="settings-folder__size">{folderSize(entry)}</span>
            </div>
          ))
        )}
      </Panel>
    </>
  );
}
