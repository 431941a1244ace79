// The Trash view's state: what the core's Trash holds, the selected items,
// and restoring or deleting them for good after asking.

import { batch, signal } from '@preact/signals';
import { filesCommands } from '../../api/files';
import type { NotificationLevel } from '../../api/notifications';
import { errorText } from '../../lib/bridge';
import { parentFolder } from '../../lib/paths';

export interface TrashItem {
  id: string;
  name: string;
  originalPath: string;
  /** Unix seconds; 0 when unknown. */
  deletedAt: number;
  isDir: boolean;
  size: number | null;
}

export const trashTexts = {
  title: 'Trash',
  note: "Items from your USB drive stay in the drive's own Trash.",
  restore: 'Restore',
  deleteForGood: 'Delete for good',
  empty: 'Empty Trash',
  emptyTitle: 'The Trash is empty',
  emptyText: 'Deleted files wait here until you empty the Trash, so you can change your mind.',
  restored: (n: number) => `Restored ${n} ${n === 1 ? 'item' : 'items'}`,
  restoreFailed: "Couldn't restore",
  askDelete: (n: number) => `Delete ${n} item${n === 1 ? '' : 's'} for good?`,
  askDeleteText: 'These items will be removed permanently.',
  askEmpty: 'Empty the Trash?',
  askEmptyText: (n: number) => `All ${n} items in the Trash will be removed permanently.`,
  cantUndo: " This can't be undone.",
  cancel: 'Cancel',
  deleted: (m: number) => `Deleted ${m} item${m === 1 ? '' : 's'} for good`,
  emptied: 'Trash emptied',
  deleteFailed: "Couldn't delete",
};

export interface TrashCalls {
  list(): Promise<TrashItem[]>;
  restore(ids: string[]): Promise<number>;
  purge(ids: string[] | null): Promise<number>;
}

const pageCalls: TrashCalls = {
  list: () => filesCommands.trashList<TrashItem[]>(),
  restore: (ids) => filesCommands.trashRestore<number>(ids),
  purge: (ids) => filesCommands.trashPurge<number>(ids),
};

export interface TrashOptions {
  calls?: TrashCalls;
  notify(title: string, body: string, level: NotificationLevel): void;
  /** The change notice: Files windows showing these folders reload. */
  changed(dirs: string[]): void;
}

export class TrashView {
  readonly items = signal<TrashItem[] | null>(null);
  readonly error = signal<string | null>(null);
  readonly selected = signal<ReadonlySet<string>>(new Set());
  readonly busy = signal(false);
  /** The open confirmation: the ids to delete, or "all". */
  readonly confirming = signal<string[] | 'all' | null>(null);
  private readonly calls: TrashCalls;

  constructor(private readonly options: TrashOptions) {
    this.calls = options.calls ?? pageCalls;
  }

  async load(): Promise<void> {
    this.error.value = null;
    try {
      const listed = await this.calls.list();
      const items = Array.isArray(listed) ? listed : [];
      const ids = new Set(items.map((item) => item.id));
      batch(() => {
        this.items.value = items;
        const kept = [...this.selected.value].filter((id) => ids.has(id));
        if (kept.length !== this.selected.value.size) this.selected.value = new Set(kept);
      });
    } catch (failure) {
      this.error.value = errorText(failure);
    }
  }

  /** A click selects the item alone; with Ctrl or Cmd it joins or leaves the selection. */
  click(id: string, toggle: boolean): void {
    if (!toggle) {
      this.selected.value = new Set([id]);
      return;
    }
    const next = new Set(this.selected.value);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    this.selected.value = next;
  }

  get canAct(): boolean {
    return this.selected.value.size > 0 && !this.busy.value;
  }

  get canEmpty(): boolean {
    return (this.items.value?.length ?? 0) > 0 && !this.busy.value;
  }

  async restore(ids: string[] = [...this.selected.value]): Promise<void> {
    if (ids.length === 0 || this.busy.value) return;
    const t = trashTexts;
    const byId = new Map((this.items.value ?? []).map((item) => [item.id, item]));
    this.busy.value = true;
    try {
      const n = Number(await this.calls.restore(ids));
      this.options.notify(t.restored(n), '', 'success');
      const dirs = ids.map((id) => byId.get(id)).filter((item) => item !== undefined).map((item) => parentFolder(item.originalPath));
      this.options.changed([...new Set(dirs)]);
    } catch (failure) {
      this.options.notify(t.restoreFailed, errorText(failure), 'error');
    }
    this.busy.value = false;
    await this.load();
  }

  askDelete(): void {
    if (this.canAct) this.confirming.value = [...this.selected.value];
  }

  askEmpty(): void {
    if (this.canEmpty) this.confirming.value = 'all';
  }

  /** The confirmation's title and text. */
  question(): { title: string; text: string; confirm: string } | null {
    const asked = this.confirming.value;
    const t = trashTexts;
    if (asked === null) return null;
    if (asked === 'all')
      return { title: t.askEmpty, text: t.askEmptyText(this.items.value?.length ?? 0) + t.cantUndo, confirm: t.empty };
    return { title: t.askDelete(asked.length), text: t.askDeleteText + t.cantUndo, confirm: t.deleteForGood };
  }

  async confirm(): Promise<void> {
    const asked = this.confirming.value;
    if (asked === null) return;
    const t = trashTexts;
    batch(() => {
      this.confirming.value = null;
      this.busy.value = true;
    });
    try {
      const m = Number(await this.calls.purge(asked === 'all' ? null : asked));
      this.options.notify(asked === 'all' ? t.emptied : t.deleted(m), '', 'success');
    } catch (failure) {
      this.options.notify(t.deleteFailed, errorText(failure), 'error');
    }
    this.busy.value = false;
    await this.load();
  }
}
