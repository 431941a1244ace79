// The page's rules for attached files: media type by extension, the size an
// image is sent at, and the name of a re-encoded one.

import { describe, expect, it } from 'vitest';
import { ACCEPT, fittedSize, jpegName, mediaTypeOf } from './attach';

describe('attach', () => {
  it('takes the media type from the file, else from its extension, else plain text', () => {
    const cases: [name: string, type: string, expected: string][] = [
      ['a.PDF', '', 'application/pdf'],
      ['b.jpg', '', 'image/jpeg'],
      ['c.jpeg', '', 'image/jpeg'],
      ['d.webp', '', 'image/webp'],
      ['e.toml', '', 'text/plain'],
      ['Makefile', '', 'text/plain'],
      ['f.png', 'image/x-own', 'image/x-own'],
    ];
    for (const [name, type, expected] of cases) expect(mediaTypeOf(name, type), name).toBe(expected);
  });

  it('fits an image into 2,576 pixels on its longer side', () => {
    expect(fittedSize(4000, 3000)).toEqual({ width: 2576, height: 1932, scaled: true });
    expect(fittedSize(100, 3000)).toEqual({ width: 86, height: 2576, scaled: true });
    expect(fittedSize(2576, 2576)).toEqual({ width: 2576, height: 2576, scaled: false });
    expect([jpegName('shot.png'), jpegName('photo.tar.webp'), jpegName('noext')]).toEqual(['shot.jpg', 'photo.tar.jpg', 'noext.jpg']);
  });

  it('accepts the six types and twenty extensions of the picker', () => {
    const entries = ACCEPT.split(',');
    expect(entries.filter((entry) => !entry.startsWith('.'))).toEqual(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'application/pdf', 'text/*']);
    expect(entries.filter((entry) => entry.startsWith('.'))).toHaveLength(20);
  });
});
