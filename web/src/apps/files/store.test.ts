import { signal } from '@preact/signals';
import { describe, expect, it } from 'vitest';
import { FileOps } from './ops';
import { FilesWindow, type FilesCalls } from './store';
import type { FileEntry, FolderListing, Place } from './types';

function entry(path: string, hidden = false): FileEntry {
  return {
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    kind: 'file',
    isDir: false,
    size: 1,
    modified: null,
    hidden,
    mime: null,
    protection: 'none',
    linkTarget: null,
    brokenLink: false,
    executable: false,
    unsupportedName: false,
  };
}

const place = (id: string, path: string): Place => ({
  id,
  section: 'quibos',
  label: id,
  path,
  icon: id,
  detail: null,
  usb: false,
  freeBytes: null,
  totalBytes: null,
});

/** A window over a folder /f holding a, b and the hidden .c, with settings in signals. */
function window() {
  const lists: [string, boolean][] = [];
  const calls: FilesCalls = {
    places: async () => [place('home', '/h'), place('files', '/f')],
    list: async (path, showHidden) => {
      lists.push([path, showHidden]);
      const entries = [entry('/f/a'), entry('/f/b'), ...(showHidden ? [entry('/f/.c', true)] : [])];
      return { path, name: 'f', parent: '/', entries, protection: 'none', writable: true, truncated: false } as unknown as FolderListing;
    },
    search: async () => ({ entries: [], truncated: false, cancelled: false, scanned: 0 }),
    preview: async () => null,
    open: async () => null,
  };
  const values = new Map<string, ReturnType<typeof signal<unknown>>>();
  const slot = (key: string) => {
    if (!values.has(key)) values.set(key, signal<unknown>(undefined));
    return values.get(key)!;
  };
  const ops = new FileOps({ notify: () => {} });
  const win = new FilesWindow({
    calls,
    ops,
    notify: () => {},
    settings: { read: (key) => slot(key).value, set: (key, value) => void (slot(key).value = value) },
  });
  return { win, lists, ops };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('FilesWindow', () => {
  it('loads My files once, and reloads once for each hidden-files change, keeping the selection', async () => {
    const { win, lists } = window();
    win.start(null);
    await settle();
    expect(lists).toEqual([['/f', false]]);
    win.click(1);
    win.toggleHidden();
    await settle();
    expect(lists).toEqual([
      ['/f', false],
      ['/f', true],
    ]);
    expect([...win.selection.value]).toEqual(['/f/b']);
    win.dispose();
  });

  it('reloads for a change notice naming its folder, and only then', async () => {
    const { win, lists, ops } = window();
    win.start('/f');
    await settle();
    ops.markChanged(['/elsewhere']);
    await settle();
    expect(lists).toHaveLength(1);
    ops.markChanged(['/f']);
    ops.markChanged(['/f']);
    await settle();
    expect(lists).toHaveLength(3);
    win.dispose();
  });
});
