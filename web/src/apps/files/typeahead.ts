// Type-ahead: keys pressed within 800 ms of each other build one prefix.

export const TYPE_AHEAD_MS = 800;

export class TypeAhead {
  private prefix = '';
  private last = -Infinity;

  constructor(private readonly now: () => number = () => Date.now()) {}

  /** Adds a key and returns the prefix to look for. */
  press(key: string): string {
    const at = this.now();
    this.prefix = at - this.last > TYPE_AHEAD_MS ? key.toLowerCase() : this.prefix + key.toLowerCase();
    this.last = at;
    return this.prefix;
  }
}

/** The index of the first name starting with the prefix, case ignored; -1 for none. */
export function firstWithPrefix(names: readonly string[], prefix: string): number {
  return names.findIndex((name) => name.toLowerCase().startsWith(prefix));
}
