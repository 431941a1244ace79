// The location bar's pieces: the root button of the drive a folder is on,
// the breadcrumb below it, and the status bar's words for the drive.

import { formatBytes } from '../../lib/format';
import { folderChain, isInside, type ChainFolder } from '../../lib/paths';
import type { DriveLocation } from './types';

/** Breadcrumbs longer than this show their first, "…", and their last four. */
export const MAX_SEGMENTS = 6;
const TAIL = 4;

function isUsb(location: DriveLocation): boolean {
  return (location.usb || location.removable) && location.kind !== 'home' && location.kind !== 'system';
}

export interface RootFacts {
  /** The QuibOS folder reported at boot, if known. */
  quibosFolder: string | null;
  /** The home place's path, if known. */
  homePath: string | null;
}

/** The folder the location's root button stands for; none for the whole computer. */
export function rootPath(location: DriveLocation, facts: RootFacts): string | null {
  if ((isUsb(location) || location.kind === 'external') && location.mountPoint) return location.mountPoint;
  if (location.kind === 'quibos') return facts.quibosFolder;
  if (location.kind === 'home') return facts.homePath;
  return null;
}

export function rootLabel(location: DriveLocation): string {
  if (isUsb(location)) return `${location.label} · USB`;
  switch (location.kind) {
    case 'quibos':
      return 'QuibOS';
    case 'drive':
    case 'external':
      return location.label;
    case 'home':
      return 'Home';
    default:
      return 'This computer';
  }
}

export function rootTitle(location: DriveLocation): string {
  const label = rootLabel(location);
  return location.mountPoint ? `${label} — mounted at ${location.mountPoint}` : label;
}

export type Segment = ChainFolder & { collapsed?: true };

/** The label a breadcrumb segment shows. */
export function segmentLabel(segment: ChainFolder): string {
  return segment.path === '/' ? 'Computer' : segment.label;
}

/**
 * The breadcrumb of a folder: the chain from "/" (below the root path when
 * one is known), with more than six segments as the first, a "…" that goes
 * to the fifth-last folder, and the last four.
 */
export function breadcrumb(path: string, root: string | null): Segment[] {
  let chain = folderChain(path);
  if (root !== null && isInside(path, root)) chain = chain.filter((f) => f.path.length > root.length && isInside(f.path, root));
  if (chain.length <= MAX_SEGMENTS) return chain;
  const hidden = chain[chain.length - TAIL - 1]!;
  return [chain[0]!, { path: hidden.path, label: '…', collapsed: true }, ...chain.slice(-TAIL)];
}

/** Whether a folder lies on a USB drive. */
export function onUsb(location: DriveLocation | null | undefined): boolean {
  return location !== null && location !== undefined && isUsb(location);
}

/** The status bar's words for the drive a folder is on. */
export function locationText(location: DriveLocation): string {
  let text: string;
  if (isUsb(location)) text = `USB drive ${location.label}`;
  else if (location.kind === 'external') text = `Drive ${location.label}`;
  else if (location.kind === 'quibos' || location.kind === 'drive') text = "QuibOS folder on this computer's disk";
  else text = 'This computer';
  if (location.fsType) text += ` · ${location.fsType}`;
  if (typeof location.freeBytes === 'number') text += ` · ${formatBytes(location.freeBytes)} free`;
  return text;
}
