import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppInfo } from '../../api/apps';
import { EditorSession, lineBreakOf } from './editor';
import { fullList, recommendedApps, showsFullList } from './openwith';
import { firstLines, locationCard, PanePreview, PREVIEW_SETTLE_MS } from './pane';
import { propertyRows, storedOn, type FileProperties } from './properties';
import { TrashView, type TrashItem } from './trash';
import type { DriveLocation, FileEntry, FilePreview } from './types';
import { ImageViewer } from './viewer';

function entry(path: string, more: Partial<FileEntry> = {}): FileEntry {
  return {
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    kind: 'file',
    isDir: false,
    size: 1,
    modified: 100,
    hidden: false,
    mime: 'text/plain',
    protection: 'none',
    linkTarget: null,
    brokenLink: false,
    executable: false,
    unsupportedName: false,
    ...more,
  };
}

const textPreview = (text: string, more: Partial<FilePreview> = {}): FilePreview => ({
  kind: 'text',
  mime: 'text/plain',
  size: text.length,
  modified: 1000,
  dataUrl: null,
  text,
  truncated: false,
  editable: true,
  ...more,
});

/** A promise with its settle functions outside. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

describe('details pane preview', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it('asks once for two selections 60 ms apart, and drops a late answer for the older selection', async () => {
    const asked: string[] = [];
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    const pane = new PanePreview((path) => {
      asked.push(path);
      const answer = deferred<unknown>();
      answers.set(path, answer);
      return answer.promise;
    });
    pane.follow(entry('/f/a.txt'));
    expect(pane.state.value).toEqual({ status: 'loading', path: '/f/a.txt' });
    vi.advanceTimersByTime(60);
    pane.follow(entry('/f/b.txt'));
    vi.advanceTimersByTime(PREVIEW_SETTLE_MS - 1);
    expect(asked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(asked).toEqual(['/f/b.txt']);

    // The older one, now asked and answered after the newer.
    pane.follow(entry('/f/c.txt'));
    vi.advanceTimersByTime(PREVIEW_SETTLE_MS);
    answers.get('/f/c.txt')!.resolve(textPreview('c'));
    await vi.runAllTimersAsync();
    answers.get('/f/b.txt')!.resolve(textPreview('b'));
    await vi.runAllTimersAsync();
    expect(pane.state.value).toMatchObject({ status: 'ready', path: '/f/c.txt', preview: { text: 'c' } });
  });

  it('asks again when the modification time changes, never for folders, and shows a failure', async () => {
    const asked: string[] = [];
    const pane = new PanePreview((path) => {
      asked.push(path);
      return Promise.reject(new Error('It no longer exists.'));
    });
    pane.follow(entry('/f/d', { isDir: true }));
    vi.advanceTimersByTime(PREVIEW_SETTLE_MS);
    expect(asked).toEqual([]);
    expect(pane.state.value).toBeNull();
    pane.follow(entry('/f/a.txt'));
    vi.advanceTimersByTime(PREVIEW_SETTLE_MS);
    pane.follow(entry('/f/a.txt'));
    vi.advanceTimersByTime(PREVIEW_SETTLE_MS);
    pane.follow(entry('/f/a.txt', { modified: 101 }));
    vi.advanceTimersByTime(PREVIEW_SETTLE_MS);
    await vi.runAllTimersAsync();
    expect(asked).toEqual(['/f/a.txt', '/f/a.txt']);
    expect(pane.state.value).toEqual({ status: 'failed', path: '/f/a.txt', error: 'It no longer exists.' });
  });

  it('keeps the first 40 lines of a text', () => {
    const text = Array.from({ length: 45 }, (_, i) => `line ${i + 1}`).join('\n');
    const shown = firstLines(text).split('\n');
    expect(shown).toHaveLength(40);
    expect(shown.at(-1)).toBe('line 40');
  });
});

const location = (more: Partial<DriveLocation>): DriveLocation => ({
  kind: 'system',
  label: 'This computer',
  mountPoint: '/',
  device: '/dev/nvme0n1p2',
  fsType: 'ext4',
  usb: false,
  removable: false,
  readOnly: false,
  freeBytes: null,
  totalBytes: null,
  ...more,
});

describe('location card', () => {
  it.each([
    [{ kind: 'quibos', label: 'STICK', usb: true }, 'On your USB drive · STICK', true, null],
    [{ kind: 'external', label: 'Backup', usb: true }, 'USB drive · Backup', true, null],
    [{ kind: 'external', label: 'Disk2' }, 'External drive · Disk2', true, null],
    [{ kind: 'drive', label: 'QuibOS' }, "QuibOS folder · this computer's disk", false, null],
    [{ kind: 'home' }, 'On this computer', false, 'Files here stay on this computer when you unplug the drive.'],
  ] as [Partial<DriveLocation>, string, boolean, string | null][])('%o → %s', (more, title, accent, note) => {
    const card = locationCard(location(more));
    expect(card.title).toBe(title);
    expect(card.accent).toBe(accent);
    expect(card.note).toBe(note);
  });

  it('lists the facts that apply and the free space only when both totals are known', () => {
    const card = locationCard(location({ readOnly: true, device: null, freeBytes: 1024 ** 3, totalBytes: 4 * 1024 ** 3 }));
    expect(card.facts).toEqual(['ext4', 'read-only']);
    expect(card.usage).toEqual({ percent: 75, text: '1.0 GB free of 4.0 GB' });
    expect(locationCard(location({ freeBytes: 5 })).usage).toBeNull();
  });
});

const properties = (more: Partial<FileProperties>): FileProperties => ({
  name: 'notes.txt',
  path: '/media/STICK/notes.txt',
  kind: 'file',
  isDir: false,
  mime: 'text/plain',
  size: 1536,
  modified: 1_700_000_000,
  accessed: null,
  created: null,
  permissions: 'rw-r--r--',
  ownedByYou: true,
  writable: true,
  protection: 'none',
  linkTarget: null,
  location: location({ kind: 'home', fsType: 'ext4' }),
  ...more,
});

describe('properties rows', () => {
  const rows = (props: FileProperties, size: Parameters<typeof propertyRows>[1] = null) => Object.fromEntries(propertyRows(props, size));

  it('words a file: kind with its type, exact size, unknown times, owner and whether it can change', () => {
    const found = rows(properties({}));
    expect(Object.keys(found)).toEqual(['Kind', 'Location', 'Size', 'Modified', 'Opened', 'Permissions', 'You can change it', 'Stored on']);
    expect(found).toMatchObject({
      Kind: 'Text (text/plain)',
      Size: '1.5 KB (1,536 bytes)',
      Opened: '—',
      Permissions: 'rw-r--r-- · owned by you',
      'You can change it': 'Yes',
      'Stored on': 'This computer (ext4)',
    });
  });

  it('words a folder before and after its size, and QuibOS data', () => {
    const folder = properties({ isDir: true, kind: 'dir', mime: null, protection: 'readOnly', ownedByYou: false, created: 1_700_000_000 });
    expect(rows(folder).Size).toBe('Calculating…');
    expect(rows(folder, { bytes: 2048, files: 1200, folders: 3, truncated: true }).Size).toBe(
      '2.0 KB · 1,200 files, 3 folders (counting stopped early)',
    );
    const found = rows(folder);
    expect(found).toMatchObject({
      Kind: 'Protected folder',
      'You can change it': 'No',
      Permissions: 'rw-r--r-- · owned by another user',
      Protection: "QuibOS data — read-only in Files so your session can't be damaged",
    });
    expect(found.Created).toBeDefined();
  });

  it.each([
    [{ kind: 'quibos', label: 'STICK', usb: true, fsType: 'vfat', device: '/dev/sdb1' }, 'STICK — USB drive (vfat, /dev/sdb1)'],
    [{ kind: 'external', label: 'Disk2', fsType: 'ntfs', device: null }, 'Disk2 (ntfs)'],
    [{ kind: 'system', fsType: null }, 'This computer'],
  ] as [Partial<DriveLocation>, string][])('stored on %o → %s', (more, text) => {
    expect(storedOn(location(more))).toBe(text);
  });
});

const app = (id: string, more: Partial<AppInfo> = {}): AppInfo => ({
  id,
  name: id.replace('.desktop', ''),
  genericName: null,
  comment: null,
  categories: [],
  keywords: [],
  terminal: false,
  exec: id,
  hasIcon: false,
  source: 'system',
  ...more,
});

describe('open with lists', () => {
  const catalogue = [app('gedit.desktop'), app('kate.desktop'), app('vim.desktop', { terminal: true }), app('gimp.desktop')];

  it('puts the default first and drops ids the catalogue lacks', () => {
    const found = recommendedApps({ mime: 'text/plain', appIds: ['kate.desktop', 'gone.desktop', 'gedit.desktop'], defaultApp: 'gedit.desktop' }, catalogue);
    expect(found.map((a) => a.id)).toEqual(['gedit.desktop', 'kate.desktop']);
  });

  it('shows the rest of the catalogue only when asked, all of it with a query or nothing recommended', () => {
    const recommended = [catalogue[0]!];
    expect(showsFullList('', false, recommended)).toBe(false);
    expect(fullList(catalogue, '', true, recommended)).toHaveLength(4);
    expect(fullList(catalogue, '', false, recommended).map((a) => a.id)).toEqual(['kate.desktop', 'vim.desktop', 'gimp.desktop']);
    expect(fullList(catalogue, 'ged', false, recommended).map((a) => a.id)).toEqual(['gedit.desktop']);
    expect(showsFullList('', false, [])).toBe(true);
    const many = Array.from({ length: 90 }, (_, i) => app(`a${i}.desktop`));
    expect(fullList(many, '', false, [])).toHaveLength(80);
  });
});

describe('text editor', () => {
  function session(preview: FilePreview, answers: ((content: string) => unknown)[] = []) {
    const saves: { content: string; expectedModified: number | null }[] = [];
    const notices: string[] = [];
    let reloads = 0;
    const editor = new EditorSession(entry('/f/notes.txt'), preview, {
      save: async (_path, content, expectedModified) => {
        saves.push({ content, expectedModified });
        const answer = answers.shift();
        if (!answer) throw new Error('no answer');
        return answer(content);
      },
      notify: (title, body) => notices.push(`${title}: ${body}`),
      saved: () => (reloads += 1),
    });
    return { editor, saves, notices, reloads: () => reloads };
  }

  it('sends the time it last saw, which advances with each save', async () => {
    const { editor, saves, reloads } = session(textPreview('a'), [
      (content) => textPreview(content, { modified: 1001 }),
      (content) => textPreview(content, { modified: 1005 }),
    ]);
    editor.text.value = 'ab';
    expect(await editor.save()).toBe(true);
    expect(editor.changed.value).toBe(false);
    editor.text.value = 'abc';
    expect(await editor.save()).toBe(true);
    expect(saves.map((s) => s.expectedModified)).toEqual([1000, 1001]);
    expect(editor.modified).toBe(1005);
    expect(reloads()).toBe(2);
    expect(await editor.save()).toBe(false);
    expect(saves).toHaveLength(2);
  });

  it.each([
    ['one\r\ntwo', 'one\r\ntwo\r\nthree'],
    ['one\rtwo', 'one\rtwo\rthree'],
    ['one\ntwo\r\n', 'one\ntwo\nthree'],
    ['one', 'one\nthree'],
  ])('keeps the line breaks of %j', async (original, saved) => {
    const { editor, saves } = session(textPreview(original), [(content) => textPreview(content, { modified: 1001 })]);
    expect(editor.changed.value).toBe(false);
    editor.text.value = `${editor.text.value.replace(/\n$/, '')}\nthree`;
    await editor.save();
    expect(saves[0]!.content).toBe(saved);
  });

  it('opens a text holding U+FFFD read-only, like a truncated one', () => {
    expect(session(textPreview('caf\uFFFD')).editor.readOnly).toBe(true);
    expect(session(textPreview('big', { truncated: true, editable: false })).editor.readOnly).toBe(true);
    expect(session(textPreview('café')).editor.readOnly).toBe(false);
    const { editor, saves } = session(textPreview('caf\uFFFD'));
    editor.text.value = 'changed';
    void editor.save();
    expect(saves).toEqual([]);
  });

  it('keeps the text and its changed state when a save fails', async () => {
    const changed = 'This file changed on disk after you opened it. Reopen it to see the new version before saving.';
    const { editor, notices, reloads } = session(textPreview('a'), [
      () => {
        throw new Error(changed);
      },
    ]);
    editor.text.value = 'mine';
    expect(await editor.save()).toBe(false);
    expect(editor.text.value).toBe('mine');
    expect(editor.changed.value).toBe(true);
    expect(editor.saving.value).toBe(false);
    expect(editor.modified).toBe(1000);
    expect(notices).toEqual([`Couldn't save: ${changed}`]);
    expect(reloads()).toBe(0);
  });

  it('finds the first line break', () => {
    expect(['a', 'a\nb\r\n', 'a\r\nb\n', 'a\rb'].map(lineBreakOf)).toEqual(['\n', '\n', '\r\n', '\r']);
  });
});

describe('image viewer', () => {
  it('wraps around at both ends and drops the answer of a picture left behind', async () => {
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    const images = ['1', '2', '3', '4', '5'].map((n) => entry(`/p/${n}.png`, { mime: 'image/png' }));
    const viewer = new ImageViewer(images, 4, (path) => {
      const answer = deferred<unknown>();
      answers.set(path, answer);
      return answer.promise;
    });
    viewer.go(1);
    expect(viewer.index.value).toBe(0);
    viewer.go(-1);
    expect(viewer.index.value).toBe(4);
    answers.get('/p/1.png')!.resolve({ kind: 'image', dataUrl: 'data:one' });
    await Promise.resolve();
    expect(viewer.shown.value).toEqual({ status: 'loading' });
    answers.get('/p/5.png')!.resolve({ kind: 'image', dataUrl: 'data:five' });
    await Promise.resolve();
    expect(viewer.shown.value).toMatchObject({ status: 'ready', preview: { dataUrl: 'data:five' } });
  });

  it('asks ahead for the neighbours of the shown picture and lets go of those left behind', async () => {
    const asked: string[] = [];
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    const images = ['1', '2', '3', '4', '5'].map((n) => entry(`/p/${n}.png`, { mime: 'image/png' }));
    const viewer = new ImageViewer(images, 0, (path) => {
      asked.push(path);
      const answer = deferred<unknown>();
      answers.set(path, answer);
      return answer.promise;
    });
    const settle = async () => {
      for (let i = 0; i < 3; i++) await Promise.resolve();
    };
    expect(asked).toEqual(['/p/1.png']);
    answers.get('/p/1.png')!.resolve({ kind: 'image', dataUrl: 'data:1' });
    await settle();
    // Only once the shown one is here: the one before (wrapping) and the one after.
    expect(asked).toEqual(['/p/1.png', '/p/5.png', '/p/2.png']);
    answers.get('/p/2.png')!.resolve({ kind: 'image', dataUrl: 'data:2' });
    answers.get('/p/5.png')!.reject(new Error('gone'));
    await settle();

    // An answer already here shows at once, without asking again.
    viewer.go(1);
    expect(viewer.shown.value).toMatchObject({ status: 'ready', preview: { dataUrl: 'data:2' } });
    expect(asked).toEqual(['/p/1.png', '/p/5.png', '/p/2.png', '/p/3.png']);
    await settle();
    // Two steps on, the first picture is no longer a neighbour: it is asked anew.
    viewer.go(1);
    viewer.go(1);
    viewer.go(-1);
    viewer.go(-1);
    viewer.go(-1);
    expect(viewer.index.value).toBe(0);
    expect(viewer.shown.value).toEqual({ status: 'loading' });
    expect(asked.filter((path) => path === '/p/1.png')).toHaveLength(2);
    // A neighbour whose request failed is asked for again when it is reached.
    viewer.go(-1);
    expect(asked.filter((path) => path === '/p/5.png')).toHaveLength(2);
    viewer.dispose();
  });
});

describe('trash view', () => {
  const item = (id: string, originalPath: string): TrashItem => ({ id, name: id, originalPath, deletedAt: 0, isDir: false, size: null });

  function view(lists: TrashItem[][]) {
    const notices: string[] = [];
    const changed: string[][] = [];
    const purged: (string[] | null)[] = [];
    const trash = new TrashView({
      calls: {
        list: async () => lists.shift() ?? [],
        restore: async (ids) => ids.length,
        purge: async (ids) => {
          purged.push(ids);
          return ids?.length ?? 12;
        },
      },
      notify: (title, _body, level) => notices.push(`${level}: ${title}`),
      changed: (dirs) => changed.push(dirs),
    });
    return { trash, notices, changed, purged };
  }

  it('drops vanished items from the selection when it reloads', async () => {
    const { trash } = view([[item('a', '/h/a'), item('b', '/h/b')], [item('b', '/h/b')]]);
    await trash.load();
    trash.click('a', false);
    trash.click('b', true);
    expect([...trash.selected.value]).toEqual(['a', 'b']);
    trash.click('a', true);
    expect([...trash.selected.value]).toEqual(['b']);
    trash.click('a', true);
    await trash.load();
    expect([...trash.selected.value]).toEqual(['b']);
    await trash.load();
    expect(trash.selected.value.size).toBe(0);
    expect(trash.canAct).toBe(false);
  });

  it('shows a failed listing as its text and clears it on the next load', async () => {
    let fail = true;
    const trash = new TrashView({
      calls: {
        list: async () => {
          if (fail) throw new Error('The Trash could not be read.');
          return [];
        },
        restore: async () => 0,
        purge: async () => 0,
      },
      notify: () => {},
      changed: () => {},
    });
    await trash.load();
    expect(trash.error.value).toBe('The Trash could not be read.');
    fail = false;
    await trash.load();
    expect(trash.error.value).toBeNull();
    expect(trash.items.value).toEqual([]);
  });

  it('restores with a notice in the singular and a change notice for the folder it came from', async () => {
    const { trash, notices, changed } = view([[item('a', '/h/docs/a.txt')], []]);
    await trash.load();
    await trash.restore(['a']);
    expect(notices).toEqual(['success: Restored 1 item']);
    expect(changed).toEqual([['/h/docs']]);
  });

  it('asks before emptying the whole Trash and deleting some for good', async () => {
    const twelve = Array.from({ length: 12 }, (_, i) => item(`t${i}`, `/h/t${i}`));
    const { trash, notices, purged } = view([twelve, twelve.slice(2), []]);
    await trash.load();
    trash.click('t0', false);
    trash.click('t1', true);
    trash.askDelete();
    expect(trash.question()).toEqual({
      title: 'Delete 2 items for good?',
      text: "These items will be removed permanently. This can't be undone.",
      confirm: 'Delete for good',
    });
    await trash.confirm();
    trash.askEmpty();
    expect(trash.question()).toEqual({
      title: 'Empty the Trash?',
      text: "All 10 items in the Trash will be removed permanently. This can't be undone.",
      confirm: 'Empty Trash',
    });
    await trash.confirm();
    expect(purged).toEqual([['t0', 't1'], null]);
    expect(notices).toEqual(['success: Deleted 2 items for good', 'success: Trash emptied']);
    expect(trash.items.value).toEqual([]);
    expect(trash.canEmpty).toBe(false);
  });
});
