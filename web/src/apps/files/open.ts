// Opening an entry: a folder is shown, text and pictures open inside QuibOS
// when the setting allows and a viewer is there, anything else goes to the
// host's default application.

import type { NotificationLevel } from '../../api/notifications';
import { errorText } from '../../lib/bridge';
import { isPreviewableImage } from './kind';
import { filesTexts } from './texts';
import type { FileEntry, FilePreview } from './types';

/** The largest text that is tried in the editor. */
export const EDITOR_LIMIT = 1_048_576;

const TEXT_LIKE = new Set([
  'application/json',
  'application/xml',
  'application/yaml',
  'application/x-yaml',
  'application/toml',
  'application/x-shellscript',
  'application/javascript',
  'application/x-desktop',
  'application/sql',
  'application/x-ruby',
  'application/x-php',
]);

/** Whether an entry is worth a text preview before it is opened: an unknown or text-like type, at most 1 MiB. */
export function triesEditor(entry: FileEntry): boolean {
  const mime = entry.mime?.toLowerCase() ?? null;
  const textual = mime === null || mime.startsWith('text/') || TEXT_LIKE.has(mime);
  return textual && entry.size <= EDITOR_LIMIT;
}

/**
 * The viewer and the editor inside QuibOS, once they are there: each shows
 * the entry and returns true, or returns false to leave it to the host.
 */
export interface OpenHooks {
  viewImages?(images: FileEntry[], start: number): boolean;
  editText?(entry: FileEntry, preview: FilePreview): boolean;
}

export interface OpenContext {
  navigate(path: string): void;
  openInQuibOS: boolean;
  displayed: readonly FileEntry[];
  calls: { preview(path: string): Promise<unknown>; open(path: string): Promise<unknown> };
  notify(title: string, body: string, level: NotificationLevel): void;
  hooks: OpenHooks;
}

/** Opens an entry with the host's default application; a failure is a warning. */
export async function openInApp(entry: FileEntry, context: Pick<OpenContext, 'calls' | 'notify'>): Promise<void> {
  try {
    await context.calls.open(entry.path);
  } catch (failure) {
    context.notify(filesTexts.openFailed(entry.name), errorText(failure), 'warning');
  }
}

export async function openEntry(entry: FileEntry, context: OpenContext): Promise<void> {
  if (entry.unsupportedName) {
    context.notify(filesTexts.cantOpen, filesTexts.cantOpenText, 'warning');
    return;
  }
  if (entry.isDir) {
    context.navigate(entry.path);
    return;
  }
  if (context.openInQuibOS) {
    if (isPreviewableImage(entry)) {
      const images = context.displayed.filter(isPreviewableImage);
      const start = Math.max(
        0,
        images.findIndex((image) => image.path === entry.path),
      );
      if (context.hooks.viewImages?.(images, start)) return;
    } else if (triesEditor(entry)) {
      try {
        const preview = (await context.calls.preview(entry.path)) as FilePreview | null;
        if (preview?.kind === 'text' && context.hooks.editText?.(entry, preview)) return;
      } catch {
        // A preview that fails leaves the file to the host's application.
      }
    }
  }
  await openInApp(entry, context);
}
