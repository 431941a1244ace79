// What every Files window of the page shares: the clipboard and the change
// notice that makes each window showing a changed folder reload it.

import { signal } from '@preact/signals';

export interface FileClipboard {
  op: 'copy' | 'cut';
  paths: string[];
}

export interface ChangeNotice {
  tick: number;
  dirs: string[];
}

export class FileOps {
  readonly clipboard = signal<FileClipboard | null>(null);
  readonly changed = signal<ChangeNotice>({ tick: 0, dirs: [] });

  setClipboard(value: FileClipboard | null): void {
    this.clipboard.value = value;
  }

  /** Tells every window that these folders changed. */
  markChanged(dirs: string[]): void {
    this.changed.value = { tick: this.changed.value.tick + 1, dirs };
  }
}

/** The store of this page. */
export const fileOps = new FileOps();
