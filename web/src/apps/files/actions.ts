// What the Files window does to files, each change through a file command:
// new folders and documents, rename in place, delete after a confirmation,
// the clipboard, duplicates and transfers with their conflict question, and
// the hand-offs to Claude, the Terminal and plugins.

import type { AppInfo } from '../../api/apps';
import { filesCommands, type ConflictPolicy, type TransferOp } from '../../api/files';
import type { NotificationLevel } from '../../api/notifications';
import { pluginsCommands } from '../../api/plugins';
import { errorText } from '../../lib/bridge';
import { lastComponent, parentFolder } from '../../lib/paths';
import { openPluginPanel, openTerminal } from '../../shell/launchable';
import { showNotification } from '../../shell/notifications';
import { windowStore } from '../../shell/windows/store';
import { onUsb } from './location';
import { freeName } from './naming';
import { openWithTexts } from './openwith';
import type { FileActionPlugin, PluginFileAction } from './plugins';
import type { FileActions, FilesDialog, FilesWindow } from './store';
import type { FileEntry } from './types';

export const actionTexts = {
  newFolderBase: 'New folder',
  newDocumentBase: 'Untitled',
  newDocumentExt: '.txt',
  createFolderFailed: "Couldn't create a folder",
  createFileFailed: "Couldn't create a document",
  renameFailed: "Couldn't rename",
  cantRename: (name: string) => `“${name}” can't be renamed`,
  cantDelete: (name: string) => `“${name}” can't be deleted here`,
  holdsData: "It holds QuibOS's own data.",
  topLevel: "It's a top-level folder.",
  cutRefused: "Protected items can't be moved",
  cutRefusedText: "QuibOS's own data and top-level folders stay where they are. You can copy them instead.",
  trashTitle: (what: string) => `Move ${what} to the Trash?`,
  deleteTitle: (what: string) => `Delete ${what} permanently?`,
  what: (entries: readonly FileEntry[]) => (entries.length === 1 ? `“${entries[0]!.name}”` : `${entries.length} items`),
  permanentText: "They'll be removed right away and can't be restored.",
  usbTrashText:
    "They'll go to your USB drive's own Trash, so nothing is copied to this computer. You can restore them from Trash.",
  trashText: 'You can restore them from Trash until you empty it.',
  foldersText: 'Folders are deleted with everything inside them.',
  cancel: 'Cancel',
  moveToTrash: 'Move to Trash',
  deletePermanently: 'Delete permanently',
  notDeleted: (n: number) => `${n} ${n === 1 ? 'item' : 'items'} couldn't be deleted`,
  trashFailed: "Couldn't move to the Trash",
  deleteFailed: "Couldn't delete",
  moveFailed: "Couldn't move",
  copyFailed: "Couldn't copy",
  conflictOne: (name: string, folder: string) => `“${name}” already exists in “${folder}”`,
  conflictMany: (n: number, folder: string) => `${n} items already exist in “${folder}”`,
  skip: (one: boolean) => `Skip ${one ? 'it' : 'those'}`,
  replace: 'Replace',
  keepBoth: 'Keep both',
  conflictText: (op: TransferOp) => [' gives the ', op === 'move' ? 'moved' : 'new', ' item a new name like “report (2).pdf”.'],
  conflictReplace: ' overwrites files and merges folders.',
  pathCopied: 'Path copied',
  pathNotCopied: "Couldn't copy the path",
  noClipboard: "The clipboard isn't available.",
  pluginMissing: (plugin: string) => `${plugin} couldn't open`,
  pluginMissingText: 'Its panel is missing, or the plugin is turned off.',
  grantFailed: (plugin: string) => `Couldn't open with ${plugin}`,
};

/** Whether an entry is QuibOS's own data or a top-level folder. */
export const isProtected = (entry: FileEntry) => entry.protection !== 'none';
const why = (entry: FileEntry) => (entry.protection === 'readOnly' ? actionTexts.holdsData : actionTexts.topLevel);

/** Whether the shown folder takes new items. */
export function writableFolder(win: FilesWindow): boolean {
  const listing = win.listing.value;
  return listing !== null && listing.writable && listing.protection !== 'readOnly';
}

/** The commands the actions call. */
export interface ActionCalls {
  createFolder(parent: string, name: string): Promise<unknown>;
  createFile(parent: string, name: string): Promise<unknown>;
  rename(path: string, newName: string): Promise<unknown>;
  trash(paths: string[]): Promise<unknown>;
  remove(paths: string[]): Promise<unknown>;
  conflicts(sources: string[], dest: string): Promise<string[]>;
  grantFiles(id: string, action: string, paths: string[]): Promise<unknown>;
}

const pageCalls: ActionCalls = {
  createFolder: (parent, name) => filesCommands.createFolder(parent, name),
  createFile: (parent, name) => filesCommands.createFile(parent, name),
  rename: (path, newName) => filesCommands.rename(path, newName),
  trash: (paths) => filesCommands.trash(paths),
  remove: (paths) => filesCommands.delete(paths),
  conflicts: (sources, dest) => filesCommands.conflicts<string[]>(sources, dest),
  grantFiles: (id, action, paths) => pluginsCommands.grantFiles(id, action, paths),
};

interface DeleteResult {
  deleted: number;
  failures: { path: string; message: string }[];
}

export interface PageActionsOptions {
  calls?: ActionCalls;
  notify?: (title: string, body: string, level: NotificationLevel) => void;
  clipboardText?: (text: string) => Promise<void>;
}

export class PageActions implements FileActions {
  private readonly calls: ActionCalls;
  private readonly notify: (title: string, body: string, level: NotificationLevel) => void;
  private readonly clipboardText: (text: string) => Promise<void>;

  constructor(options: PageActionsOptions = {}) {
    this.calls = options.calls ?? pageCalls;
    this.notify = options.notify ?? showNotification;
    this.clipboardText =
      options.clipboardText ??
      ((text) => (navigator.clipboard ? navigator.clipboard.writeText(text) : Promise.reject(new Error('no clipboard'))));
  }

  // New items

  private async create(win: FilesWindow, folder: boolean): Promise<void> {
    const listing = win.listing.value;
    if (!listing || win.mode.value !== 'dir' || !writableFolder(win)) return;
    const t = actionTexts;
    const name = folder
      ? freeName(t.newFolderBase, '', listing.entries.map((e) => e.name))
      : freeName(t.newDocumentBase, t.newDocumentExt, listing.entries.map((e) => e.name));
    try {
      if (folder) await this.calls.createFolder(listing.path, name);
      else await this.calls.createFile(listing.path, name);
    } catch (failure) {
      this.notify(folder ? t.createFolderFailed : t.createFileFailed, errorText(failure), 'error');
      return;
    }
    const path = listing.path === '/' ? `/${name}` : `${listing.path}/${name}`;
    win.selectAfterLoad.value = [path];
    await win.load(listing.path, true);
    win.renaming.value = path;
  }

  newFolder(win: FilesWindow): void {
    void this.create(win, true);
  }

  newDocument(win: FilesWindow): void {
    void this.create(win, false);
  }

  // Rename

  rename(win: FilesWindow, entry: FileEntry): void {
    if (isProtected(entry)) {
      this.notify(actionTexts.cantRename(entry.name), why(entry), 'warning');
      return;
    }
    win.renaming.value = entry.path;
  }

  async commitRename(win: FilesWindow, entry: FileEntry, newName: string): Promise<void> {
    win.renaming.value = null;
    win.listFocusRequest.value += 1;
    if (newName === '' || newName === entry.name) return;
    try {
      await this.calls.rename(entry.path, newName);
    } catch (failure) {
      this.notify(actionTexts.renameFailed, errorText(failure), 'error');
      return;
    }
    const parent = parentFolder(entry.path);
    if (win.mode.value === 'dir') win.selectAfterLoad.value = [parent === '/' ? `/${newName}` : `${parent}/${newName}`];
    win.ops.markChanged([parent]);
    if (win.mode.value === 'search') void win.startSearch(win.search.value?.query ?? '');
  }

  // Delete

  remove(win: FilesWindow, entries: FileEntry[], permanent: boolean): void {
    if (entries.length === 0) return;
    const locked = entries.find(isProtected);
    if (locked) {
      this.notify(actionTexts.cantDelete(locked.name), why(locked), 'warning');
      return;
    }
    win.dialog.value = { kind: 'delete', entries, permanent, usb: onUsb(win.listing.value?.location) };
  }

  async confirmDelete(win: FilesWindow, dialog: Extract<FilesDialog, { kind: 'delete' }>): Promise<void> {
    win.dialog.value = null;
    const paths = dialog.entries.map((e) => e.path);
    const t = actionTexts;
    try {
      const result = (await (dialog.permanent ? this.calls.remove(paths) : this.calls.trash(paths))) as DeleteResult;
      const failures = Array.isArray(result?.failures) ? result.failures : [];
      if (failures.length > 0)
        this.notify(t.notDeleted(failures.length), `${lastComponent(failures[0]!.path)}: ${failures[0]!.message}`, 'warning');
    } catch (failure) {
      this.notify(dialog.permanent ? t.deleteFailed : t.trashFailed, errorText(failure), 'error');
    }
    win.ops.markChanged([...new Set(paths.map(parentFolder))]);
  }

  // Clipboard and transfers

  copy(win: FilesWindow, entries: FileEntry[]): void {
    if (entries.length > 0) win.ops.setClipboard({ op: 'copy', paths: entries.map((e) => e.path) });
  }

  cut(win: FilesWindow, entries: FileEntry[]): void {
    if (entries.length === 0) return;
    if (entries.some(isProtected)) {
      this.notify(actionTexts.cutRefused, actionTexts.cutRefusedText, 'warning');
      return;
    }
    win.ops.setClipboard({ op: 'cut', paths: entries.map((e) => e.path) });
  }

  paste(win: FilesWindow, into: string | null = win.current): void {
    const clipboard = win.ops.clipboard.value;
    if (!clipboard || into === null) return;
    if (clipboard.op === 'cut') win.ops.setClipboard(null);
    void this.startTransfer(win, clipboard.op === 'cut' ? 'move' : 'copy', clipboard.paths, into);
  }

  duplicate(win: FilesWindow, entries: FileEntry[]): void {
    const current = win.current;
    if (current === null || entries.length === 0) return;
    void this.startTransfer(
      win,
      'copy',
      entries.map((e) => e.path),
      current,
    );
  }

  /** Paste, drop and duplicate: asks about namesakes first, then runs the transfer. */
  async startTransfer(win: FilesWindow, op: TransferOp, sources: string[], dest: string): Promise<void> {
    const left = sources.filter((source) => source !== dest);
    if (left.length === 0) return;
    let names: string[];
    try {
      names = await this.calls.conflicts(left, dest);
    } catch (failure) {
      this.notify(op === 'move' ? actionTexts.moveFailed : actionTexts.copyFailed, errorText(failure), 'error');
      return;
    }
    if (Array.isArray(names) && names.length > 0) {
      win.dialog.value = { kind: 'conflict', op, sources: left, dest, names };
      return;
    }
    await this.runTransfer(win, op, left, dest, 'skip');
  }

  async resolveConflict(win: FilesWindow, dialog: Extract<FilesDialog, { kind: 'conflict' }>, policy: ConflictPolicy | null) {
    win.dialog.value = null;
    if (policy !== null) await this.runTransfer(win, dialog.op, dialog.sources, dialog.dest, policy);
  }

  private async runTransfer(win: FilesWindow, op: TransferOp, sources: string[], dest: string, policy: ConflictPolicy) {
    const result = await win.ops.transfer(op, sources, dest, policy);
    if (result && dest === win.current && Array.isArray(result.created) && result.created.length > 0) {
      win.selectAfterLoad.value = result.created;
      void win.load(dest, true);
    }
  }

  // Hand-offs

  async copyPath(entry: FileEntry): Promise<void> {
    try {
      await this.clipboardText(entry.path);
      this.notify(actionTexts.pathCopied, entry.path, 'success');
    } catch {
      this.notify(actionTexts.pathNotCopied, actionTexts.noClipboard, 'warning');
    }
  }

  askClaude(entries: FileEntry[]): void {
    const paths = entries.map((e) => e.path);
    void import('../claude/store').then(({ claudeStore }) => void claudeStore.addPaths(paths, true));
    windowStore.open('claude');
  }

  openTerminalAt(folder: string): void {
    openTerminal({ cwd: folder });
  }

  async pluginAction(plugin: FileActionPlugin, action: PluginFileAction, entries: FileEntry[]): Promise<void> {
    let files: unknown;
    try {
      files = await this.calls.grantFiles(
        plugin.id,
        action.id,
        entries.map((e) => e.path),
      );
    } catch (failure) {
      this.notify(actionTexts.grantFailed(plugin.name), errorText(failure), 'error');
      return;
    }
    const opened = openPluginPanel(plugin.id, action.panel, { action: action.id, files } as never);
    if (opened === undefined) this.notify(actionTexts.pluginMissing(plugin.name), actionTexts.pluginMissingText, 'error');
  }

  installAsPlugin(path: string): void {
    windowStore.open('settings', { section: 'plugins', reviewPath: path, reviewNonce: Date.now() });
  }

  properties(win: FilesWindow, item: { path: string; name: string }): void {
    win.dialog.value = { kind: 'properties', path: item.path, name: item.name };
  }

  openWith(win: FilesWindow, entry: FileEntry): void {
    win.dialog.value = { kind: 'openWith', entry };
  }

  /** The choice of the "Open with" dialog: a terminal application runs in the Terminal window, any other on the host. */
  async openWithApp(win: FilesWindow, entry: FileEntry, app: AppInfo): Promise<void> {
    win.dialog.value = null;
    if (app.terminal) {
      openTerminal({ appId: app.id, file: entry.path, title: app.name });
      return;
    }
    try {
      await win.detailCalls.openWith(entry.path, app.id);
      this.notify(openWithTexts.opening(entry.name), openWithTexts.withApp(app.name), 'success');
    } catch (failure) {
      this.notify(openWithTexts.failed(entry.name), errorText(failure), 'error');
    }
  }

  backgroundMenu(win: FilesWindow, x: number, y: number): void {
    win.menu.value = { x, y, entries: null };
  }
}

/** The actions of this page. */
export const pageActions = new PageActions();

