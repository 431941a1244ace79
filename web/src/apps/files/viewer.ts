// The image viewer's state: the pictures of the folder, the one shown and
// its preview, asked for anew with each move; a later picture abandons the
// request of an earlier one.

import { signal, type Signal } from '@preact/signals';
import { errorText } from '../../lib/bridge';
import type { FileEntry, FilePreview } from './types';

export const viewerTexts = {
  position: (i: number, n: number) => `${i} / ${n}`,
  tooLarge: 'This image is too large to show here (20 MB max). Open it with an app instead.',
  openInApp: 'Open in app',
  close: 'Close viewer',
  previous: 'Previous image',
  next: 'Next image',
};

export type ViewerShown =
  | { status: 'loading' }
  | { status: 'ready'; preview: FilePreview }
  | { status: 'failed'; error: string };

export class ImageViewer {
  readonly index: Signal<number>;
  readonly shown = signal<ViewerShown>({ status: 'loading' });
  private generation = 0;

  constructor(
    readonly images: readonly FileEntry[],
    start: number,
    private readonly preview: (path: string) => Promise<unknown>,
  ) {
    this.index = signal(Math.min(Math.max(0, start), Math.max(0, images.length - 1)));
    this.load();
  }

  get current(): FileEntry | undefined {
    return this.images[this.index.value];
  }

  /** Moves by `step` pictures, wrapping around at both ends. */
  go(step: number): void {
    const n = this.images.length;
    if (n < 2) return;
    this.index.value = (((this.index.peek() + step) % n) + n) % n;
    this.load();
  }

  private load(): void {
    const entry = this.images[this.index.peek()];
    const generation = ++this.generation;
    this.shown.value = { status: 'loading' };
    if (!entry) return;
    this.preview(entry.path).then(
      (preview) => {
        if (generation === this.generation) this.shown.value = { status: 'ready', preview: preview as FilePreview };
      },
      (failure: unknown) => {
        if (generation === this.generation) this.shown.value = { status: 'failed', error: errorText(failure) };
      },
    );
  }

  dispose(): void {
    this.generation += 1;
  }
}
