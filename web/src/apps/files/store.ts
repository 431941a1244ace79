// One Files window's state: the places, the folder shown (or the search
// result), history, selection, sort, filter and the typed path, with the
// loading, navigation, selection and keyboard rules over them; the details
// pane's preview, the editor and viewer the window opens over itself, and
// its Trash view. The actions on files hand off to the page-wide store
// (ops.ts) through `actions`.

import { batch, computed, effect, signal, untracked } from '@preact/signals';
import { filesCommands } from '../../api/files';
import { errorText } from '../../lib/bridge';
import { showNotification } from '../../shell/notifications';
import { settingsStore } from '../../shell/settings';
import type { NotificationLevel } from '../../api/notifications';
import { filterEntries, INITIAL_SORT, nextSort, sortEntries, type SortKey, type SortOrder } from './listing';
import { EditorSession } from './editor';
import { openEntry, openInApp, type OpenHooks } from './open';
import { fileOps, type FileOps } from './ops';
import { PanePreview } from './pane';
import { TrashView, type TrashCalls } from './trash';
import { ImageViewer } from './viewer';
import { filesTexts } from './texts';
import { firstWithPrefix, TypeAhead } from './typeahead';
import type { FileEntry, FilePreview, FolderListing, Place, SearchResult } from './types';

export type FilesMode = 'dir' | 'search' | 'trash';

/** The file commands a window calls. */
export interface FilesCalls {
  places(): Promise<Place[]>;
  list(path: string, showHidden: boolean): Promise<FolderListing>;
  search(dir: string, query: string, showHidden: boolean): Promise<SearchResult>;
  preview(path: string): Promise<unknown>;
  open(path: string): Promise<unknown>;
}

export const filesCalls: FilesCalls = {
  places: () => filesCommands.places<Place[]>(),
  list: (path, showHidden) => filesCommands.list<FolderListing>(path, showHidden),
  search: (dir, query, showHidden) => filesCommands.search<SearchResult>(dir, query, showHidden),
  preview: (path) => filesCommands.preview(path),
  open: (path) => filesCommands.open(path),
};

/** The commands of the details pane, the dialogs and the editor. */
export interface DetailCalls {
  saveText(path: string, content: string, expectedModified: number | null): Promise<unknown>;
  properties(path: string): Promise<unknown>;
  folderSize(path: string): Promise<unknown>;
  appsFor(path: string): Promise<unknown>;
  openWith(path: string, appId: string): Promise<unknown>;
}

export const detailCalls: DetailCalls = {
  saveText: (path, content, expectedModified) => filesCommands.saveText(path, content, expectedModified),
  properties: (path) => filesCommands.properties(path),
  folderSize: (path) => filesCommands.folderSize(path),
  appsFor: (path) => filesCommands.appsFor(path),
  openWith: (path, appId) => filesCommands.openWith(path, appId),
};

/** The settings a window reads and writes. */
export interface FilesSettings {
  read(key: string): unknown;
  set(key: string, value: boolean | string): void;
}

const storeSettings: FilesSettings = {
  read: (key) => settingsStore.read(key),
  set: (key, value) => void settingsStore.set(key, value),
};

/**
 * What the window does to files, each given by the page-wide actions;
 * a window without them leaves the keys and buttons without effect.
 */
export interface FileActions {
  remove?(window: FilesWindow, entries: FileEntry[], permanent: boolean): void;
  rename?(window: FilesWindow, entry: FileEntry): void;
  copy?(window: FilesWindow, entries: FileEntry[]): void;
  cut?(window: FilesWindow, entries: FileEntry[]): void;
  paste?(window: FilesWindow): void;
  newFolder?(window: FilesWindow): void;
  properties?(window: FilesWindow, entry: FileEntry): void;
  backgroundMenu?(window: FilesWindow, x: number, y: number): void;
}

export interface FilesWindowOptions {
  calls?: FilesCalls;
  detailCalls?: DetailCalls;
  trashCalls?: TrashCalls;
  settings?: FilesSettings;
  notify?: (title: string, body: string, level: NotificationLevel) => void;
  ops?: FileOps;
  actions?: FileActions;
  openHooks?: OpenHooks;
  /** The page clock in milliseconds, for type-ahead. */
  now?: () => number;
}

/** A key press as the list sees it. */
export interface ListKey {
  key: string;
  code: string;
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
}

/** A dialog of the window: the delete confirmation, the conflict question, properties or "Open with". */
export type FilesDialog =
  | { kind: 'delete'; entries: FileEntry[]; permanent: boolean; usb: boolean }
  | { kind: 'properties'; path: string; name: string }
  | { kind: 'openWith'; entry: FileEntry }
  | { kind: 'conflict'; op: 'copy' | 'move'; sources: string[]; dest: string; names: string[] };

/** An open context menu: at a point, for entries (the item menu) or for the folder (none). */
export interface FilesMenu {
  x: number;
  y: number;
  entries: FileEntry[] | null;
}

export interface SearchState {
  query: string;
  result: SearchResult | null;
}

export class FilesWindow {
  readonly places = signal<Place[]>([]);
  readonly mode = signal<FilesMode>('dir');
  readonly listing = signal<FolderListing | null>(null);
  readonly loading = signal(false);
  readonly error = signal<string | null>(null);
  readonly back = signal<string[]>([]);
  readonly forward = signal<string[]>([]);
  readonly selection = signal<ReadonlySet<string>>(new Set());
  readonly anchor = signal(-1);
  readonly focus = signal(-1);
  readonly sort = signal<SortOrder>(INITIAL_SORT);
  readonly filter = signal('');
  readonly search = signal<SearchState | null>(null);
  readonly renaming = signal<string | null>(null);
  readonly selectAfterLoad = signal<string[] | null>(null);
  readonly pathInput = signal<string | null>(null);
  readonly dialog = signal<FilesDialog | null>(null);
  readonly menu = signal<FilesMenu | null>(null);
  /** The file open in the editor, and the pictures in the viewer. */
  readonly editor = signal<EditorSession | null>(null);
  readonly viewer = signal<ImageViewer | null>(null);
  /** The icon view's column count, set by the view; 1 in the list view. */
  readonly columns = signal(1);
  /** Counters the view follows: the list or the filter box wants the keyboard focus. */
  readonly listFocusRequest = signal(0);
  readonly filterFocusRequest = signal(0);

  readonly calls: FilesCalls;
  readonly detailCalls: DetailCalls;
  readonly settings: FilesSettings;
  readonly ops: FileOps;
  readonly actions: FileActions;
  readonly notify: (title: string, body: string, level: NotificationLevel) => void;
  /** The preview of the one selected file in the details pane. */
  readonly pane: PanePreview;
  readonly trash: TrashView;
  private readonly openHooks: OpenHooks;
  private readonly typeAhead: TypeAhead;
  private readonly stops: (() => void)[] = [];

  /** The entries shown, in display order. */
  readonly displayed = computed<FileEntry[]>(() => {
    const mode = this.mode.value;
    if (mode === 'trash') return [];
    const entries =
      mode === 'search'
        ? (this.search.value?.result?.entries ?? [])
        : filterEntries(this.listing.value?.entries ?? [], this.filter.value);
    return sortEntries(entries, this.sort.value);
  });

  constructor(options: FilesWindowOptions = {}) {
    this.calls = options.calls ?? filesCalls;
    this.detailCalls = options.detailCalls ?? detailCalls;
    this.settings = options.settings ?? storeSettings;
    this.notify = options.notify ?? showNotification;
    this.ops = options.ops ?? fileOps;
    this.actions = options.actions ?? {};
    this.openHooks = options.openHooks ?? {
      viewImages: (images, start) => {
        this.viewImages(images, start);
        return true;
      },
      editText: (entry, preview) => {
        this.edit(entry, preview);
        return true;
      },
    };
    this.pane = new PanePreview((path) => this.calls.preview(path));
    this.trash = new TrashView({
      calls: options.trashCalls,
      notify: (title, body, level) => this.notify(title, body, level),
      changed: (dirs) => this.ops.markChanged(dirs),
    });
    this.typeAhead = new TypeAhead(options.now);
  }

  get showHidden(): boolean {
    return this.settings.read('files.showHidden') === true;
  }

  get view(): 'list' | 'grid' {
    return this.settings.read('files.view') === 'grid' ? 'grid' : 'list';
  }

  get current(): string | null {
    return this.listing.value?.path ?? null;
  }

  /** The home place's path, if known. */
  get homePath(): string | null {
    return this.places.value.find((place) => place.id === 'home')?.path ?? null;
  }

  /** Loads the places and the first folder; follows the settings and the change notice until `dispose`. */
  start(path: string | null): void {
    this.calls.places().then(
      (places) => {
        this.places.value = Array.isArray(places) ? places : [];
        if (path === null && this.listing.value === null && !this.loading.value) {
          const first = this.places.value.find((place) => place.id === 'files') ?? this.places.value[0];
          if (first) this.navigate(first.path);
        }
      },
      (failure: unknown) => this.notify(filesTexts.placesFailed, errorText(failure), 'error'),
    );
    if (path !== null) this.navigate(path);
    let firstHidden = true;
    this.stops.push(
      effect(() => {
        void this.settings.read('files.showHidden');
        if (firstHidden) {
          firstHidden = false;
          return;
        }
        // Only the setting is followed: the load reads the listing it replaces.
        untracked(() => this.refresh());
      }),
    );
    this.stops.push(
      effect(() => {
        const shown = this.mode.value !== 'trash' && this.settings.read('files.details') !== false;
        const chosen = shown ? this.selected : [];
        const one = chosen.length === 1 ? chosen[0]! : null;
        untracked(() => this.pane.follow(one));
      }),
    );
    let lastTick = this.ops.changed.peek().tick;
    this.stops.push(
      effect(() => {
        const notice = this.ops.changed.value;
        if (notice.tick === lastTick) return;
        lastTick = notice.tick;
        const current = this.listing.peek()?.path;
        if (current !== undefined && notice.dirs.includes(current)) untracked(() => this.refresh());
      }),
    );
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.pane.dispose();
    this.viewer.peek()?.dispose();
  }

  /** Loads a folder; with `keep` the selection keeps the paths still listed. */
  async load(path: string, keep = false): Promise<void> {
    this.loading.value = true;
    try {
      const listing = await this.calls.list(path, this.showHidden);
      batch(() => {
        this.listing.value = listing;
        this.error.value = null;
        const after = this.selectAfterLoad.value;
        if (after !== null) {
          this.selectAfterLoad.value = null;
          this.selection.value = new Set(after);
          this.focus.value = -1;
        } else if (keep) {
          const listed = new Set(listing.entries.map((entry) => entry.path));
          const kept = [...this.selection.value].filter((p) => listed.has(p));
          if (kept.length !== this.selection.value.size) this.selection.value = new Set(kept);
        } else {
          this.selection.value = new Set();
          this.focus.value = -1;
          this.anchor.value = -1;
        }
      });
    } catch (failure) {
      this.error.value = errorText(failure);
    } finally {
      this.loading.value = false;
    }
  }

  navigate(path: string): void {
    batch(() => {
      const current = this.current;
      if (this.mode.value === 'dir' && current !== null && current !== path) {
        this.back.value = [...this.back.value, current];
        this.forward.value = [];
      }
      this.mode.value = 'dir';
      this.search.value = null;
      this.filter.value = '';
      this.renaming.value = null;
      this.pathInput.value = null;
    });
    void this.load(path);
    this.listFocusRequest.value += 1;
  }

  goBack(): void {
    this.step(this.back, this.forward);
  }

  goForward(): void {
    this.step(this.forward, this.back);
  }

  private step(from: typeof this.back, to: typeof this.forward): void {
    const stack = from.value;
    const target = stack[stack.length - 1];
    if (target === undefined) return;
    batch(() => {
      from.value = stack.slice(0, -1);
      const current = this.current;
      if (current !== null) to.value = [...to.value, current];
      this.mode.value = 'dir';
      this.search.value = null;
    });
    void this.load(target);
  }

  /** Whether Up has somewhere to go. */
  get canGoUp(): boolean {
    if (this.mode.value !== 'dir') return true;
    const listing = this.listing.value;
    return listing !== null && listing.parent !== null && listing.parent !== listing.path;
  }

  goUp(): void {
    if (this.mode.value !== 'dir') {
      this.mode.value = 'dir';
      return;
    }
    const listing = this.listing.value;
    if (listing && listing.parent !== null && listing.parent !== listing.path) this.navigate(listing.parent);
  }

  refresh(): void {
    const current = this.current;
    if (current !== null) void this.load(current, true);
  }

  /** The window gained the focus: a folder shown without a rename or the editor reloads, keeping the selection. */
  focused(): void {
    if (this.mode.value === 'dir' && this.renaming.value === null && this.editor.peek() === null) this.refresh();
  }

  setTrash(): void {
    batch(() => {
      this.mode.value = 'trash';
      this.selection.value = new Set();
      this.trash.selected.value = new Set();
    });
    void this.trash.load();
  }

  // The editor and the viewer

  /** Opens a text in the editor; a save reloads the folder, keeping the selection. */
  edit(entry: FileEntry, preview: FilePreview): void {
    this.editor.value = new EditorSession(entry, preview, {
      save: (path, content, expectedModified) => this.detailCalls.saveText(path, content, expectedModified),
      notify: (title, body, level) => this.notify(title, body, level),
      saved: () => this.refresh(),
    });
  }

  closeEditor(): void {
    this.editor.value = null;
    this.listFocusRequest.value += 1;
  }

  viewImages(images: FileEntry[], start: number): void {
    this.viewer.peek()?.dispose();
    this.viewer.value = new ImageViewer(images, start, (path) => this.calls.preview(path));
  }

  closeViewer(): void {
    this.viewer.peek()?.dispose();
    this.viewer.value = null;
    this.listFocusRequest.value += 1;
  }

  // Selection

  private selectOnly(index: number): void {
    const entry = this.displayed.value[index];
    batch(() => {
      this.selection.value = new Set(entry ? [entry.path] : []);
      this.anchor.value = index;
      this.focus.value = index;
    });
  }

  private selectRange(from: number, to: number): void {
    const list = this.displayed.value;
    const [low, high] = from <= to ? [from, to] : [to, from];
    batch(() => {
      this.selection.value = new Set(list.slice(low, high + 1).map((entry) => entry.path));
      this.focus.value = to;
    });
  }

  click(index: number, modifiers: { shift?: boolean; ctrl?: boolean } = {}): void {
    const entry = this.displayed.value[index];
    if (!entry) return;
    if (modifiers.shift && this.anchor.value >= 0) {
      this.selectRange(this.anchor.value, index);
    } else if (modifiers.ctrl) {
      const next = new Set(this.selection.value);
      if (next.has(entry.path)) next.delete(entry.path);
      else next.add(entry.path);
      batch(() => {
        this.selection.value = next;
        this.anchor.value = index;
        this.focus.value = index;
      });
    } else {
      this.selectOnly(index);
    }
  }

  clickBackground(): void {
    batch(() => {
      this.selection.value = new Set();
      this.focus.value = -1;
    });
  }

  selectAll(): void {
    this.selection.value = new Set(this.displayed.value.map((entry) => entry.path));
  }

  /** The selected entries in display order. */
  get selected(): FileEntry[] {
    const chosen = this.selection.value;
    return this.displayed.value.filter((entry) => chosen.has(entry.path));
  }

  private moveTo(index: number, extend: boolean): void {
    const count = this.displayed.value.length;
    if (count === 0) return;
    const to = Math.max(0, Math.min(count - 1, index));
    if (extend && this.anchor.value >= 0) this.selectRange(this.anchor.value, to);
    else this.selectOnly(to);
  }

  // Sorting, filter, search and the typed path

  sortBy(key: SortKey): void {
    this.sort.value = nextSort(this.sort.value, key);
  }

  setFilter(text: string): void {
    batch(() => {
      if (this.mode.value === 'search') {
        this.mode.value = 'dir';
        this.search.value = null;
      }
      this.filter.value = text;
    });
  }

  clearFilter(): void {
    batch(() => {
      this.filter.value = '';
      if (this.mode.value === 'search') {
        this.mode.value = 'dir';
        this.search.value = null;
      }
    });
    this.listFocusRequest.value += 1;
  }

  async startSearch(query: string): Promise<void> {
    const dir = this.current;
    if (dir === null || query.trim() === '') return;
    const state: SearchState = { query, result: null };
    batch(() => {
      this.mode.value = 'search';
      this.search.value = state;
      this.selection.value = new Set();
      this.focus.value = -1;
      this.anchor.value = -1;
    });
    const still = () => this.mode.value === 'search' && this.search.value?.query === query;
    try {
      const result = await this.calls.search(dir, query, this.showHidden);
      if (still()) this.search.value = { query, result };
    } catch (failure) {
      this.notify(filesTexts.searchFailed, errorText(failure), 'error');
      if (still()) {
        batch(() => {
          this.mode.value = 'dir';
          this.search.value = null;
        });
      }
    }
  }

  showPathInput(): void {
    this.pathInput.value = this.current ?? '';
  }

  goTyped(text: string): void {
    let path = text.trim();
    const home = this.homePath;
    if (path.startsWith('~') && home !== null) path = home + path.slice(1);
    this.pathInput.value = null;
    if (path !== '') this.navigate(path);
  }

  // Settings the window toggles

  toggleHidden(): void {
    this.settings.set('files.showHidden', !this.showHidden);
  }

  toggleView(): void {
    this.settings.set('files.view', this.view === 'grid' ? 'list' : 'grid');
  }

  toggleDetails(): void {
    this.settings.set('files.details', this.settings.read('files.details') === false);
  }

  // Opening

  open(entry: FileEntry): Promise<void> {
    return openEntry(entry, {
      navigate: (path) => this.navigate(path),
      openInQuibOS: this.settings.read('files.openInQuibOS') !== false,
      displayed: this.displayed.value,
      calls: this.calls,
      notify: this.notify,
      hooks: this.openHooks,
    });
  }

  /** Opens an entry with the host's default application. */
  openInApp(entry: FileEntry): Promise<void> {
    return openInApp(entry, { calls: this.calls, notify: this.notify });
  }

  /** The focused entry, else the first selected one. */
  private target(): FileEntry | undefined {
    return this.displayed.value[this.focus.value] ?? this.selected[0];
  }

  /** Handles a key on the list; false leaves it to the page. */
  key(event: ListKey): boolean {
    if (this.renaming.value !== null || this.mode.value === 'trash') return false;
    const { key, code, ctrl, shift, alt } = event;
    const extend = shift && this.anchor.value >= 0;
    const step = this.view === 'grid' ? Math.max(1, this.columns.value) : 1;
    const focus = this.focus.value;
    const count = this.displayed.value.length;
    const selected = () => this.selected;
    if (alt) {
      if (key === 'ArrowUp') this.goUp();
      else if (key === 'ArrowLeft') this.goBack();
      else if (key === 'ArrowRight') this.goForward();
      else if (key === 'Enter') {
        const first = selected()[0];
        if (first) this.actions.properties?.(this, first);
      } else return false;
      return true;
    }
    if (ctrl) {
      switch (code) {
        case 'KeyN':
          if (!shift) return false;
          this.actions.newFolder?.(this);
          return true;
        case 'KeyA':
          this.selectAll();
          return true;
        case 'KeyC':
          this.actions.copy?.(this, selected());
          return true;
        case 'KeyX':
          this.actions.cut?.(this, selected());
          return true;
        case 'KeyV':
          this.actions.paste?.(this);
          return true;
        case 'KeyH':
          this.toggleHidden();
          return true;
        case 'KeyL':
          this.showPathInput();
          return true;
        case 'KeyF':
          this.filterFocusRequest.value += 1;
          return true;
        default:
          return false;
      }
    }
    switch (key) {
      case 'ArrowDown':
        this.moveTo(focus < 0 ? 0 : focus + step, extend);
        return true;
      case 'ArrowUp':
        this.moveTo(focus < 0 ? 0 : focus - step, extend);
        return true;
      case 'ArrowRight':
      case 'ArrowLeft':
        if (this.view !== 'grid') return false;
        this.moveTo(focus < 0 ? 0 : focus + (key === 'ArrowRight' ? 1 : -1), extend);
        return true;
      case 'Home':
        this.moveTo(0, extend);
        return true;
      case 'End':
        this.moveTo(count - 1, extend);
        return true;
      case 'Backspace':
        this.goUp();
        return true;
      case 'Enter': {
        const entry = this.target();
        if (entry) void this.open(entry);
        return true;
      }
      case 'Delete':
        this.actions.remove?.(this, selected(), shift);
        return true;
      case 'F2': {
        const first = selected()[0];
        if (first) this.actions.rename?.(this, first);
        return true;
      }
      case 'F5':
        this.refresh();
        return true;
      case 'Escape':
        if (this.mode.value === 'search') {
          batch(() => {
            this.mode.value = 'dir';
            this.search.value = null;
          });
        } else this.clickBackground();
        return true;
      case ' ':
        this.toggleDetails();
        return true;
      default:
        break;
    }
    if (key.length === 1 && !event.ctrl) {
      const prefix = this.typeAhead.press(key);
      const index = firstWithPrefix(
        this.displayed.value.map((entry) => entry.name),
        prefix,
      );
      if (index >= 0) this.selectOnly(index);
      return true;
    }
    return false;
  }
}
