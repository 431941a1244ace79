import { Folder } from 'lucide-preact';
import { describe, expect, it } from 'vitest';
import { driveName, folderLook, folderPath, usageBars, usageSize } from './usage';

describe('drive folders', () => {
  it.each([
    ['/media/alex/QUIBOS/QuibOS', 'files', '/media/alex/QUIBOS/QuibOS/files'],
    ['/media/alex/QUIBOS/QuibOS/', 'backups', '/media/alex/QUIBOS/QuibOS/backups'],
    ['/', 'files', '/files'],
  ])('%s joined with %s is %s', (root, name, path) => {
    expect(folderPath(root, name)).toBe(path);
  });

  it.each([
    [[0], [2]],
    [[0, 100, 1], [2, 100, 2]],
    [[50, 100], [50, 100]],
    [[], []],
  ])('bytes %o draw bars of %o percent', (bytes, bars) => {
    expect(usageBars(bytes.map((b, i) => ({ name: `f${i}`, bytes: b, truncated: false })))).toEqual(bars);
  });

  it('marks a size the count stopped early with "+"', () => {
    expect(usageSize({ name: 'files', bytes: 1536, truncated: true })).toBe('1.5 KB+');
    expect(usageSize({ name: 'files', bytes: 1536, truncated: false })).toBe('1.5 KB');
  });

  it('labels the data folders, and shows an unknown folder by its own name', () => {
    expect(folderLook('conversations').label).toBe('Claude conversations');
    expect(folderLook('cache').label).toBe('Cache');
    expect(folderLook('toString')).toEqual({ label: 'toString', glyph: Folder });
  });

  it.each([
    ['/media/alex/QUIBOS', 'QUIBOS'],
    ['/media/alex/QUIBOS/', 'QUIBOS'],
    ['/', '/'],
    [null, '—'],
    ['', '—'],
  ])('the drive mounted at %s is called %s', (mountPoint, name) => {
    expect(driveName(mountPoint)).toBe(name);
  });
});
