import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fileKind } from './kind';
import { nextSort, sortEntries } from './listing';
import { breadcrumb } from './location';
import { THUMBNAIL_CALLS, ThumbnailCache } from './thumbnails';
import { TYPE_AHEAD_MS, TypeAhead } from './typeahead';
import type { FileEntry } from './types';

function entry(name: string, more: Partial<FileEntry> = {}): FileEntry {
  return {
    name,
    path: `/f/${name}`,
    kind: more.isDir ? 'dir' : 'file',
    isDir: false,
    size: 0,
    modified: null,
    hidden: false,
    mime: null,
    protection: 'none',
    linkTarget: null,
    brokenLink: false,
    executable: false,
    unsupportedName: false,
    ...more,
  };
}

describe('fileKind', () => {
  // One case for each row of the kinds table, in its order, each also
  // matching the rows below it where it can, so the order is what decides.
  it.each([
    [entry('gone', { kind: 'symlink', brokenLink: true, isDir: true }), 'Broken link'],
    [entry('data', { isDir: true, protection: 'readOnly', kind: 'symlink' }), 'Protected folder'],
    [entry('linked', { isDir: true, kind: 'symlink' }), 'Link to folder'],
    [entry('Music', { isDir: true, protection: 'locked' }), 'Folder'],
    [entry('settings.json', { protection: 'readOnly', mime: 'application/json' }), 'QuibOS data'],
    [entry('cat.png', { mime: 'image/png' }), 'PNG image'],
    [entry('scan', { mime: 'image/tiff' }), 'Image image'],
    [entry('clip.mkv', { mime: 'video/x-matroska' }), 'MKV video'],
    [entry('clip', { mime: 'video/mp4' }), 'Video video'],
    [entry('song.mp3', { mime: 'audio/mpeg' }), 'MP3 audio'],
    [entry('song', { mime: 'audio/ogg' }), 'Audio audio'],
    [entry('a.pdf', { mime: 'application/pdf' }), 'PDF document'],
    [entry('a.tar.gz', { mime: 'application/gzip' }), 'Archive'],
    [entry('a.7z', { mime: 'application/x-7z-compressed' }), 'Archive'],
    [entry('book.epub', { mime: 'application/epub+zip' }), 'Archive'],
    [entry('a.xlsx', { mime: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }), 'Spreadsheet'],
    [entry('a.csv', { mime: 'text/csv' }), 'Spreadsheet'],
    [entry('a.ppt', { mime: 'application/vnd.ms-powerpoint' }), 'Presentation'],
    [entry('a.odt', { mime: 'application/vnd.oasis.opendocument.text' }), 'Document'],
    [entry('run.sh', { mime: 'application/x-shellscript', executable: true }), 'Shell script'],
    [entry('app.desktop', { mime: 'application/x-desktop' }), 'App launcher'],
    [entry('tool.AppImage', { mime: 'application/vnd.appimage', executable: true }), 'Program package'],
    [entry('a.deb', { mime: 'application/vnd.debian.binary-package' }), 'Program package'],
    [entry('disk.iso', { mime: 'application/x-cd-image' }), 'Disc image'],
    [entry('readme.md', { mime: 'text/markdown' }), 'Markdown'],
    [entry('main.rs', { mime: 'text/rust' }), 'RS code'],
    [entry('Makefile', { mime: 'text/x-makefile' }), 'Source code'],
    [entry('notes.txt', { mime: 'text/plain', executable: true }), 'Text'],
    [entry('server', { mime: 'application/octet-stream', executable: true }), 'Program'],
    [entry('blob.bin', { mime: 'application/octet-stream' }), 'BIN file'],
    [entry('blob'), 'File'],
  ])('%s is a %s', (item, label) => {
    expect(fileKind(item).label).toBe(label);
  });
});

describe('sortEntries', () => {
  const names = (list: FileEntry[]) => list.map((e) => e.name);
  const mixed = [entry('file2'), entry('Zeta', { isDir: true }), entry('File10'), entry('alpha', { isDir: true }), entry('file1')];

  it.each([
    [1, ['alpha', 'Zeta', 'file1', 'file2', 'File10']],
    [-1, ['Zeta', 'alpha', 'File10', 'file2', 'file1']],
  ] as const)('by name in direction %i keeps folders first and numbers in order', (dir, expected) => {
    expect(names(sortEntries(mixed, { key: 'name', dir }))).toEqual(expected);
  });

  it('sorts sizes numerically and breaks ties by name', () => {
    const list = [entry('b', { size: 10 }), entry('a', { size: 10 }), entry('c', { size: 9 }), entry('d', { size: 100 })];
    expect(names(sortEntries(list, { key: 'size', dir: -1 }))).toEqual(['d', 'b', 'a', 'c']);
    expect(names(sortEntries(list, { key: 'size', dir: 1 }))).toEqual(['c', 'a', 'b', 'd']);
  });

  it('counts an unknown modification time as 0', () => {
    const list = [entry('new', { modified: 5 }), entry('unknown'), entry('old', { modified: 1 })];
    expect(names(sortEntries(list, { key: 'modified', dir: 1 }))).toEqual(['unknown', 'old', 'new']);
  });

  it.each([
    [{ key: 'name', dir: 1 }, 'name', { key: 'name', dir: -1 }],
    [{ key: 'name', dir: 1 }, 'size', { key: 'size', dir: -1 }],
    [{ key: 'size', dir: -1 }, 'size', { key: 'size', dir: 1 }],
    [{ key: 'size', dir: 1 }, 'modified', { key: 'modified', dir: -1 }],
    [{ key: 'size', dir: -1 }, 'kind', { key: 'kind', dir: 1 }],
  ] as const)('from %o a click on %s gives %o', (current, key, expected) => {
    expect(nextSort(current, key)).toEqual(expected);
  });
});

describe('breadcrumb', () => {
  const labels = (path: string, root: string | null) => breadcrumb(path, root).map((s) => [s.label, s.path]);

  it('shows eight segments below the root as the first, "…" to the fifth-last, and the last four', () => {
    expect(labels('/drive/a/b/c/d/e/f/g/h', '/drive')).toEqual([
      ['a', '/drive/a'],
      ['…', '/drive/a/b/c/d'],
      ['e', '/drive/a/b/c/d/e'],
      ['f', '/drive/a/b/c/d/e/f'],
      ['g', '/drive/a/b/c/d/e/f/g'],
      ['h', '/drive/a/b/c/d/e/f/g/h'],
    ]);
  });

  it.each([
    ['/home/alex/Documents', '/home/alex', [['Documents', '/home/alex/Documents']]],
    ['/home/alex', '/home/alex', []],
    ['/usr/share', null, [['/', '/'], ['usr', '/usr'], ['share', '/usr/share']]],
    ['/a/b/c/d/e', null, [['/', '/'], ['a', '/a'], ['b', '/a/b'], ['c', '/a/b/c'], ['d', '/a/b/c/d'], ['e', '/a/b/c/d/e']]],
    // A root the folder is not below leaves the whole chain.
    ['/usr', '/home/alex', [['/', '/'], ['usr', '/usr']]],
  ])('%s below %s', (path, root, expected) => {
    expect(labels(path, root)).toEqual(expected);
  });
});

describe('ThumbnailCache', () => {
  type Pending = { path: string; resolve: (value: unknown) => void; reject: (failure: Error) => void };

  function cacheWithCalls(limit = 300) {
    const pending: Pending[] = [];
    const asked: string[] = [];
    const cache = new ThumbnailCache(
      (path) =>
        new Promise((resolve, reject) => {
          asked.push(path);
          pending.push({ path, resolve, reject });
        }),
      limit,
    );
    return { cache, pending, asked };
  }
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('runs three calls at a time and one call per key', async () => {
    const { cache, pending, asked } = cacheWithCalls();
    const shots = ['a', 'b', 'c', 'd', 'a'].map((name) => cache.get({ path: `/p/${name}`, modified: 7 }));
    expect(asked).toEqual(['/p/a', '/p/b', '/p/c']);
    expect(pending).toHaveLength(THUMBNAIL_CALLS);
    pending[0]!.resolve('data:image/png;base64,AA');
    await flush();
    expect(asked).toEqual(['/p/a', '/p/b', '/p/c', '/p/d']);
    pending[1]!.reject(new Error('unreadable'));
    pending[2]!.resolve(null);
    pending[3]!.resolve('data:image/png;base64,DD');
    expect(await Promise.all(shots)).toEqual(['data:image/png;base64,AA', null, null, 'data:image/png;base64,DD', 'data:image/png;base64,AA']);
    // Kept answers, failures included, are not asked again; a new modification time is a new key.
    await cache.get({ path: '/p/b', modified: 7 });
    void cache.get({ path: '/p/a', modified: 8 });
    expect(asked).toEqual(['/p/a', '/p/b', '/p/c', '/p/d', '/p/a']);
  });

  it('keeps 300 answers and drops the oldest first', async () => {
    const { cache, pending, asked } = cacheWithCalls();
    for (let i = 0; i <= 300; i += 1) {
      const shot = cache.get({ path: `/p/${i}`, modified: null });
      pending[i]!.resolve(`data:image/png;base64,${i}`);
      await shot;
    }
    expect(cache.peek('/p/0|0')).toBeUndefined();
    expect(cache.peek('/p/1|0')).toBe('data:image/png;base64,1');
    expect(cache.peek('/p/300|0')).toBe('data:image/png;base64,300');
    void cache.get({ path: '/p/0', modified: null });
    void cache.get({ path: '/p/1', modified: null });
    expect(asked.slice(301)).toEqual(['/p/0']);
  });
});

describe('TypeAhead', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('extends the prefix within 800 ms and starts a new one after', () => {
    const typing = new TypeAhead();
    expect(typing.press('R')).toBe('r');
    vi.advanceTimersByTime(TYPE_AHEAD_MS);
    expect(typing.press('e')).toBe('re');
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    expect(typing.press('p')).toBe('p');
  });
});
