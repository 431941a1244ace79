// The details pane's logic: the preview of the one selected file, asked for
// once the selection has settled and dropped when a newer one comes, and the
// card that says where the shown folder lives.

import { signal } from '@preact/signals';
import { errorText } from '../../lib/bridge';
import { formatBytes, percentOf } from '../../lib/format';
import { onUsb } from './location';
import type { DriveLocation, FileEntry, FilePreview } from './types';

/** How long the selection must stay on one file before its preview is asked for, in milliseconds. */
export const PREVIEW_SETTLE_MS = 110;
/** The lines of a text preview the pane shows. */
export const PANE_TEXT_LINES = 40;

export type PanePreviewState =
  | { status: 'loading'; path: string }
  | { status: 'ready'; path: string; preview: FilePreview }
  | { status: 'failed'; path: string; error: string };

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const pageTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * The preview of the selected file. `follow` is told the one selected entry
 * (or none) on every change; a new path or modification time abandons the
 * request before it, so a late answer for an older selection is dropped.
 */
export class PanePreview {
  readonly state = signal<PanePreviewState | null>(null);
  private key: string | null = null;
  private generation = 0;
  private timer: unknown = null;

  constructor(
    private readonly preview: (path: string) => Promise<unknown>,
    private readonly timers: Timers = pageTimers,
  ) {}

  follow(entry: FileEntry | null): void {
    const wanted = entry !== null && !entry.isDir && !entry.unsupportedName ? entry : null;
    const key = wanted ? `${wanted.path}\n${wanted.modified ?? ''}` : null;
    if (key === this.key) return;
    this.key = key;
    this.stop();
    if (wanted === null) {
      this.state.value = null;
      return;
    }
    const generation = this.generation;
    const path = wanted.path;
    this.state.value = { status: 'loading', path };
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.preview(path).then(
        (preview) => {
          if (generation === this.generation) this.state.value = { status: 'ready', path, preview: preview as FilePreview };
        },
        (failure: unknown) => {
          if (generation === this.generation) this.state.value = { status: 'failed', path, error: errorText(failure) };
        },
      );
    }, PREVIEW_SETTLE_MS);
  }

  /** Abandons the pending request, if any. */
  private stop(): void {
    this.generation += 1;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  dispose(): void {
    this.stop();
    this.key = null;
  }
}

/** The first lines of a text, as many as the pane shows. */
export function firstLines(text: string, count = PANE_TEXT_LINES): string {
  return text.split('\n').slice(0, count).join('\n');
}

export interface LocationCard {
  title: string;
  mountPoint: string | null;
  facts: string[];
  /** The used share in percent and its words, when both totals are known. */
  usage: { percent: number; text: string } | null;
  note: string | null;
  accent: boolean;
}

export const paneTexts = {
  onUsb: (label: string) => `On your USB drive · ${label}`,
  external: (usb: boolean, label: string) => `${usb ? 'USB' : 'External'} drive · ${label}`,
  quibosFolder: "QuibOS folder · this computer's disk",
  thisComputer: 'On this computer',
  readOnly: 'read-only',
  freeOf: (free: string, total: string) => `${free} free of ${total}`,
  staysHere: 'Files here stay on this computer when you unplug the drive.',
  items: (n: number) => `${n.toLocaleString()} ${n === 1 ? 'item' : 'items'}`,
  cutShort: '+ (list cut short)',
  readOnlyData: "QuibOS keeps its own data here. It's read-only in Files so nothing breaks while QuibOS is running.",
  notWritable: "Your account can look here but not change anything. QuibOS never asks for admin rights.",
  openInTerminal: 'Open in Terminal',
  size: 'Size',
  modified: 'Modified',
  folder: 'Folder',
  linksTo: 'Links to',
  protection: 'Protection',
  protectionReadOnly: 'Read-only (QuibOS data)',
  protectionLocked: 'Top-level',
  open: 'Open',
  openWith: 'Open with…',
  edit: 'Edit',
  view: 'View',
  askClaude: 'Ask Claude',
  terminalHere: 'Terminal here',
  properties: 'Properties',
  selected: (n: number) => `${n.toLocaleString()} items selected`,
  plusFolders: ' in files, plus folders',
  askClaudeMany: 'Ask Claude about these',
};

/** Where a folder lives, as the pane's card says it. */
export function locationCard(location: DriveLocation): LocationCard {
  const usb = onUsb(location);
  const ours = location.kind === 'quibos' || location.kind === 'drive';
  let title: string;
  if (usb && ours) title = paneTexts.onUsb(location.label);
  else if (location.kind === 'external') title = paneTexts.external(usb, location.label);
  else if (ours) title = paneTexts.quibosFolder;
  else title = paneTexts.thisComputer;
  const facts = [location.fsType, location.device, location.readOnly ? paneTexts.readOnly : null].filter(
    (fact): fact is string => typeof fact === 'string' && fact !== '',
  );
  const { freeBytes, totalBytes } = location;
  const percent = typeof freeBytes === 'number' && typeof totalBytes === 'number' ? percentOf(totalBytes - freeBytes, totalBytes) : null;
  return {
    title,
    mountPoint: location.mountPoint,
    facts,
    usage: percent === null ? null : { percent, text: paneTexts.freeOf(formatBytes(freeBytes), formatBytes(totalBytes)) },
    note: !usb && location.kind !== 'external' && !ours ? paneTexts.staysHere : null,
    accent: usb || location.kind === 'external',
  };
}

/** The words under several selected entries: the files' total size, and whether folders are among them. */
export function selectionSize(entries: readonly FileEntry[]): string {
  const bytes = entries.filter((entry) => !entry.isDir).reduce((sum, entry) => sum + entry.size, 0);
  return formatBytes(bytes) + (entries.some((entry) => entry.isDir) ? paneTexts.plusFolders : '');
}
