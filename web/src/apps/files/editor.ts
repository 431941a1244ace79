// The text editor's state: the text being edited and the last saved one,
// the modification time the editor last saw, and the save that writes the
// text back in the line breaks the file had.

import { computed, signal, type Signal } from '@preact/signals';
import type { NotificationLevel } from '../../api/notifications';
import { errorText } from '../../lib/bridge';
import type { FileEntry, FilePreview } from './types';

export const editorTexts = {
  unsaved: '●',
  firstMbReadOnly: 'first 1 MB, read-only',
  readOnly: 'read-only',
  preview: 'Preview',
  source: 'Source',
  save: 'Save',
  close: 'Close editor',
  lines: (n: number) => `${n.toLocaleString()} lines`,
  saveHint: 'Ctrl+S to save · saved files are written safely (never half-written)',
  saveFailed: "Couldn't save",
  closeTitle: 'Close without saving?',
  closeText: (name: string) => `Your changes to “${name}” haven't been saved.`,
  keepEditing: 'Keep editing',
  discard: 'Discard changes',
  saveAndClose: 'Save and close',
  linkFailed: "Couldn't open the link",
};

export type LineBreak = '\n' | '\r\n' | '\r';

/** The line break a text uses, from its first one; LF when it has none. */
export function lineBreakOf(text: string): LineBreak {
  const at = text.search(/[\r\n]/);
  if (at < 0 || text[at] === '\n') return '\n';
  return text[at + 1] === '\n' ? '\r\n' : '\r';
}

/** A text with every line break as LF, the form a text area holds. */
export function toLf(text: string): string {
  return text.replace(/\r\n?/g, '\n');
}

/** An LF text in the given line break. */
export function withLineBreak(text: string, lineBreak: LineBreak): string {
  return lineBreak === '\n' ? text : text.replace(/\n/g, lineBreak);
}

/** The number of line-feed-separated lines. */
export function lineCount(text: string): number {
  return text.split('\n').length;
}

export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export interface EditorOptions {
  save(path: string, content: string, expectedModified: number | null): Promise<unknown>;
  notify(title: string, body: string, level: NotificationLevel): void;
  /** After a successful save: the window reloads its folder, keeping the selection. */
  saved(): void;
}

/**
 * One file open in the editor. The text area holds LF text; a file whose
 * first line break is CRLF or CR is saved in that form. A text holding
 * U+FFFD opens read-only: the core puts that character where the bytes are
 * not UTF-8, and saving would rewrite bytes the user never saw.
 */
export class EditorSession {
  readonly text: Signal<string>;
  readonly savedText: Signal<string>;
  readonly saving = signal(false);
  readonly markdownPreview = signal(false);
  readonly askingClose = signal(false);
  readonly changed = computed(() => this.text.value !== this.savedText.value);
  readonly readOnly: boolean;
  readonly lineBreak: LineBreak;
  readonly isMarkdown: boolean;
  /** The modification time the editor last saw: the preview's, then each save's. */
  modified: number | null;

  constructor(
    readonly entry: FileEntry,
    readonly preview: FilePreview,
    private readonly options: EditorOptions,
  ) {
    const raw = preview.text ?? '';
    this.lineBreak = lineBreakOf(raw);
    this.text = signal(toLf(raw));
    this.savedText = signal(this.text.peek());
    this.readOnly = !preview.editable || raw.includes('\uFFFD');
    this.modified = preview.modified;
    this.isMarkdown = (preview.mime ?? entry.mime) === 'text/markdown';
  }

  /** The text as it goes to the file. */
  get content(): string {
    return withLineBreak(this.text.value, this.lineBreak);
  }

  get canSave(): boolean {
    return !this.readOnly && this.changed.value && !this.saving.value;
  }

  /** Saves the text; true when it was written. Does nothing (false) when there is nothing to save. */
  async save(): Promise<boolean> {
    if (!this.canSave) return false;
    const text = this.text.value;
    this.saving.value = true;
    try {
      const result = (await this.options.save(this.entry.path, withLineBreak(text, this.lineBreak), this.modified)) as FilePreview | null;
      if (result && typeof result.modified === 'number') this.modified = result.modified;
      this.savedText.value = text;
      this.options.saved();
      return true;
    } catch (failure) {
      this.options.notify(editorTexts.saveFailed, errorText(failure), 'error');
      return false;
    } finally {
      this.saving.value = false;
    }
  }
}
