// Names the Files window proposes and selects: the first free name for a
// new folder or document, and the part of a name a rename selects.

/** The first of {base}{ext}, "{base} 2{ext}", "{base} 3{ext}", … that no name in `taken` is exactly. */
export function freeName(base: string, extension: string, taken: Iterable<string>): string {
  const names = new Set(taken);
  if (!names.has(`${base}${extension}`)) return `${base}${extension}`;
  for (let n = 2; ; n += 1) {
    const name = `${base} ${n}${extension}`;
    if (!names.has(name)) return name;
  }
}

/**
 * The range a rename selects: the part before the last dot of a file, the
 * whole name for a folder and for a name whose only dot leads or that has none.
 */
export function renameRange(name: string, isDir: boolean): [number, number] {
  const dot = name.lastIndexOf('.');
  if (isDir || dot <= 0) return [0, name.length];
  return [0, dot];
}
