// The image viewer's state: the pictures of the folder, the one shown and
// its preview. Once the shown picture's preview has arrived, the previews of
// the pictures before and after it are asked for as well, so that a move
// usually shows one already here instead of waiting for a picture of many
// megabytes to cross the bridge; a move lets go of the previews that are no
// longer next to the shown picture, and a later picture abandons the request
// of an earlier one.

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

// A preview asked for: its request, and its answer once it has arrived.
interface Held {
  request: Promise<unknown>;
  answer?: FilePreview;
}

export class ImageViewer {
  readonly index: Signal<number>;
  readonly shown = signal<ViewerShown>({ status: 'loading' });
  private generation = 0;
  /** The previews of the shown picture and its two neighbours, by path. */
  private readonly held = new Map<string, Held>();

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
    this.index.value = this.wrapped(this.index.peek() + step);
    this.load();
  }

  private wrapped(index: number): number {
    const n = this.images.length;
    return ((index % n) + n) % n;
  }

  /** The paths of the shown picture and of the ones before and after it. */
  private around(): Set<string> {
    const index = this.index.peek();
    const paths = new Set<string>();
    for (const step of [0, -1, 1]) {
      const entry = this.images[this.wrapped(index + step)];
      if (entry) paths.add(entry.path);
    }
    return paths;
  }

  /** The held preview of a path, asked for now when there is none; a failed one is not kept. */
  private ask(path: string): Held {
    const known = this.held.get(path);
    if (known) return known;
    const held: Held = { request: this.preview(path) };
    this.held.set(path, held);
    held.request.then(
      (preview) => (held.answer = preview as FilePreview),
      () => {
        if (this.held.get(path) === held) this.held.delete(path);
      },
    );
    return held;
  }

  private load(): void {
    const entry = this.images[this.index.peek()];
    const generation = ++this.generation;
    const near = this.around();
    for (const path of this.held.keys()) if (!near.has(path)) this.held.delete(path);
    if (!entry) {
      this.shown.value = { status: 'loading' };
      return;
    }
    const held = this.ask(entry.path);
    if (held.answer) {
      this.shown.value = { status: 'ready', preview: held.answer };
      this.askAround();
      return;
    }
    this.shown.value = { status: 'loading' };
    held.request.then(
      (preview) => {
        if (generation !== this.generation) return;
        this.shown.value = { status: 'ready', preview: preview as FilePreview };
        this.askAround();
      },
      (failure: unknown) => {
        if (generation === this.generation) this.shown.value = { status: 'failed', error: errorText(failure) };
      },
    );
  }

  /** Asks ahead for the neighbours of the shown picture. */
  private askAround(): void {
    for (const path of this.around()) this.ask(path);
  }

  dispose(): void {
    this.generation += 1;
    this.held.clear();
  }
}
