// Path texts as the pages handle them: absolute, "/"-separated, never
// resolved against the disk.

/** The last component of a path; the path itself when it has none ("/"). */
export function lastComponent(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const slash = trimmed.lastIndexOf('/');
  const last = slash < 0 ? trimmed : trimmed.slice(slash + 1);
  return last === '' ? path : last;
}

/** The folder a path lies in: "/" for a top-level entry. */
export function parentFolder(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const slash = trimmed.lastIndexOf('/');
  return slash <= 0 ? '/' : trimmed.slice(0, slash);
}

/** Whether `path` is `folder` itself or lies below it. */
export function isInside(path: string, folder: string): boolean {
  if (path === folder) return true;
  const prefix = folder.endsWith('/') ? folder : `${folder}/`;
  return path.startsWith(prefix);
}

export interface ChainFolder {
  path: string;
  label: string;
}

/** The folders from "/" to `path`, each with its last component as label ("/" for the root). */
export function folderChain(path: string): ChainFolder[] {
  const chain: ChainFolder[] = [{ path: '/', label: '/' }];
  let current = '';
  for (const part of path.split('/')) {
    if (part === '') continue;
    current += `/${part}`;
    chain.push({ path: current, label: part });
  }
  return chain;
}
