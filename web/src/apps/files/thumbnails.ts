// The page-wide thumbnail cache of the icon view: answers kept by path and
// modification time (the oldest dropped past 300, a failure kept as none),
// at most three calls at a time, one call per key however many cells wait.

import { filesCommands } from '../../api/files';
import type { FileEntry } from './types';

export const THUMBNAILS_KEPT = 300;
export const THUMBNAIL_CALLS = 3;

export type ThumbnailFetch = (path: string) => Promise<unknown>;

export function thumbnailKey(entry: Pick<FileEntry, 'path' | 'modified'>): string {
  return `${entry.path}|${entry.modified ?? 0}`;
}

export class ThumbnailCache {
  private readonly kept = new Map<string, string | null>();
  private readonly pending = new Map<string, Promise<string | null>>();
  private readonly queue: (() => void)[] = [];
  private running = 0;

  constructor(
    private readonly fetch: ThumbnailFetch = (path) => filesCommands.thumbnail(path),
    private readonly limit = THUMBNAILS_KEPT,
    private readonly calls = THUMBNAIL_CALLS,
  ) {}

  /** The kept answer: a data URL, null for none, undefined when not asked yet. */
  peek(key: string): string | null | undefined {
    return this.kept.get(key);
  }

  /** The thumbnail of an entry: the kept answer, else the one call for its key. */
  get(entry: Pick<FileEntry, 'path' | 'modified'>): Promise<string | null> {
    const key = thumbnailKey(entry);
    if (this.kept.has(key)) return Promise.resolve(this.kept.get(key) ?? null);
    const waiting = this.pending.get(key);
    if (waiting) return waiting;
    const call = new Promise<string | null>((resolve) => {
      this.queue.push(() => {
        this.fetch(entry.path)
          .then(
            (answer) => (typeof answer === 'string' ? answer : null),
            () => null,
          )
          .then((answer) => {
            this.keep(key, answer);
            this.pending.delete(key);
            this.running -= 1;
            resolve(answer);
            this.next();
          });
      });
    });
    this.pending.set(key, call);
    this.next();
    return call;
  }

  private keep(key: string, answer: string | null): void {
    this.kept.delete(key);
    this.kept.set(key, answer);
    while (this.kept.size > this.limit) {
      const oldest = this.kept.keys().next().value as string;
      this.kept.delete(oldest);
    }
  }

  private next(): void {
    while (this.running < this.calls && this.queue.length > 0) {
      this.running += 1;
      this.queue.shift()!();
    }
  }
}

/** The cache of this page, shared by every Files window. */
export const thumbnailCache = new ThumbnailCache();
