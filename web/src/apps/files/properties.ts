// The properties dialog's rows, worked out from what the core says about an
// item and, for a folder, the size of everything inside it.

import { formatBytes, UNKNOWN } from '../../lib/format';
import { fileKind } from './kind';
import { onUsb } from './location';
import type { DriveLocation, FileEntry, Protection } from './types';

export interface FileProperties {
  name: string;
  path: string;
  kind: FileEntry['kind'];
  isDir: boolean;
  mime: string | null;
  size: number;
  modified: number | null;
  accessed: number | null;
  created: number | null;
  permissions: string;
  ownedByYou: boolean;
  writable: boolean;
  protection: Protection;
  linkTarget: string | null;
  location: DriveLocation;
}

export interface FolderSize {
  bytes: number;
  files: number;
  folders: number;
  truncated: boolean;
}

export const propertiesTexts = {
  title: 'Properties',
  done: 'Done',
  kind: 'Kind',
  location: 'Location',
  linksTo: 'Links to',
  size: 'Size',
  modified: 'Modified',
  opened: 'Opened',
  created: 'Created',
  permissions: 'Permissions',
  canChange: 'You can change it',
  storedOn: 'Stored on',
  protection: 'Protection',
  calculating: 'Calculating…',
  stoppedEarly: ' (counting stopped early)',
  folderSize: (size: FolderSize) =>
    `${formatBytes(size.bytes)} · ${size.files.toLocaleString()} files, ${size.folders.toLocaleString()} folders`,
  fileSize: (bytes: number) => `${formatBytes(bytes)} (${bytes.toLocaleString()} bytes)`,
  ownedByYou: ' · owned by you',
  ownedByOther: ' · owned by another user',
  yes: 'Yes',
  no: 'No',
  thisComputer: 'This computer',
  usbDrive: ' — USB drive',
  protectedData: "QuibOS data — read-only in Files so your session can't be damaged",
  protectedTop: "Top-level folder — can't be renamed, moved or deleted from Files",
};

/** The page's local date and time of a unix time, "—" when there is none. */
export function localDateTime(unixSeconds: number | null | undefined): string {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds)) return UNKNOWN;
  return new Date(unixSeconds * 1000).toLocaleString();
}

/** The kind label of the item the properties describe. */
export function propertiesKind(props: FileProperties): string {
  const entry: FileEntry = {
    name: props.name,
    path: props.path,
    kind: props.kind,
    isDir: props.isDir,
    size: props.size,
    modified: props.modified,
    hidden: props.name.startsWith('.'),
    mime: props.mime,
    protection: props.protection,
    linkTarget: props.linkTarget,
    brokenLink: false,
    executable: props.permissions.includes('x'),
    unsupportedName: false,
  };
  const label = fileKind(entry).label;
  return props.mime ? `${label} (${props.mime})` : label;
}

/** The drive an item is stored on, in words. */
export function storedOn(location: DriveLocation): string {
  const t = propertiesTexts;
  if (location.kind === 'home' || location.kind === 'system')
    return t.thisComputer + (location.fsType ? ` (${location.fsType})` : '');
  let text = location.label + (onUsb(location) ? t.usbDrive : '');
  if (location.fsType && location.device) text += ` (${location.fsType}, ${location.device})`;
  else if (location.fsType) text += ` (${location.fsType})`;
  return text;
}

export function sizeText(props: FileProperties, size: FolderSize | null): string {
  const t = propertiesTexts;
  if (!props.isDir) return t.fileSize(props.size);
  if (size === null) return t.calculating;
  return t.folderSize(size) + (size.truncated ? t.stoppedEarly : '');
}

/** The dialog's rows in their order, as label and value. */
export function propertyRows(props: FileProperties, size: FolderSize | null): [string, string][] {
  const t = propertiesTexts;
  const rows: [string, string][] = [
    [t.kind, propertiesKind(props)],
    [t.location, props.path],
  ];
  if (props.linkTarget) rows.push([t.linksTo, props.linkTarget]);
  rows.push([t.size, sizeText(props, size)], [t.modified, localDateTime(props.modified)], [t.opened, localDateTime(props.accessed)]);
  if (typeof props.created === 'number') rows.push([t.created, localDateTime(props.created)]);
  rows.push(
    [t.permissions, props.permissions + (props.ownedByYou ? t.ownedByYou : t.ownedByOther)],
    [t.canChange, props.writable && props.protection !== 'readOnly' ? t.yes : t.no],
    [t.storedOn, storedOn(props.location)],
  );
  if (props.protection !== 'none') rows.push([t.protection, props.protection === 'readOnly' ? t.protectedData : t.protectedTop]);
  return rows;
}
