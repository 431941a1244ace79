// The file commands of the design preview over a small tree held in the
// page: My files on the sample drive, the QuibOS folder beside it, a home
// folder and a bare computer. Folders list, search and preview from it;
// nothing touches a real disk.

import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { SAMPLE_ROOT, sampleBoot } from '../sample';

const KiB = 1024;
const MiB = 1024 * KiB;

/** One item of the preview's tree; a folder has children. */
export interface PreviewNode {
  size?: number;
  mime?: string;
  /** Seconds before the preview started. */
  age?: number;
  children?: Record<string, PreviewNode>;
  protection?: 'none' | 'locked' | 'readOnly';
  executable?: boolean;
  /** The text and time of a file saved in the editor. */
  text?: string;
  savedAt?: number;
}

/** An item of the preview's Trash. */
interface TrashedNode {
  id: string;
  originalPath: string;
  deletedAt: number;
  node: PreviewNode;
}

const dir = (children: Record<string, PreviewNode> = {}, more: Partial<PreviewNode> = {}): PreviewNode => ({
  children,
  ...more,
});
const file = (size: number, mime: string | undefined, age = 3600): PreviewNode => ({ size, mime, age });

export const SAMPLE_HOME = '/home/alex';
export const SAMPLE_FILES = `${SAMPLE_ROOT}/files`;
const DRIVE = sampleBoot.storage!;

const PIXEL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function myFiles(): PreviewNode {
  return dir({
    Documents: dir({
      'budget 2026.csv': file(18 * KiB, 'text/csv', 86400 * 3),
      'letter.odt': file(41 * KiB, 'application/vnd.oasis.opendocument.text', 86400 * 40),
      'report.pdf': file(2.4 * MiB, 'application/pdf', 86400),
      'notes.txt': file(3 * KiB, 'text/plain', 600),
    }),
    Music: dir({ 'song.mp3': file(4.2 * MiB, 'audio/mpeg', 86400 * 200) }),
    Projects: dir({
      site: dir({ 'index.html': file(2 * KiB, 'text/html'), 'style.css': file(900, 'text/css') }),
      'plan.md': file(5 * KiB, 'text/markdown'),
    }),
    'holiday.jpg': file(1.8 * MiB, 'image/jpeg', 86400 * 12),
    'readme.md': file(500 * KiB, 'text/markdown', 120),
    'server.log': file(2 * MiB, 'text/plain', 7200),
    'archive.zip': file(12 * MiB, 'application/zip', 86400 * 30),
    '.notes': file(200, 'text/plain'),
  });
}

function quibosFolder(): PreviewNode {
  const own = (children: Record<string, PreviewNode> = {}) => dir(children, { protection: 'readOnly' });
  return dir(
    {
      files: myFiles(),
      conversations: own(),
      config: own({ 'settings.json': { ...file(2 * KiB, 'application/json'), protection: 'readOnly' } }),
      data: own(),
      database: own(),
      logs: own(),
      themes: dir(),
      plugins: dir(),
      backups: dir(),
    },
    { protection: 'locked' },
  );
}

function homeFolder(): PreviewNode {
  return dir({
    Desktop: dir(),
    Documents: dir({ 'cv.pdf': file(210 * KiB, 'application/pdf', 86400 * 90), 'ideas.txt': file(1200, 'text/plain') }),
    Downloads: dir({ 'tool.AppImage': { ...file(88 * MiB, 'application/vnd.appimage'), executable: true } }),
    Pictures: dir({
      'cat.png': file(640 * KiB, 'image/png'),
      'dog.png': file(720 * KiB, 'image/png'),
      'fern.jpg': file(1.1 * MiB, 'image/jpeg'),
      'moon.gif': file(90 * KiB, 'image/gif'),
      'sunset.webp': file(310 * KiB, 'image/webp'),
    }),
    '.bashrc': file(3.7 * KiB, 'application/x-shellscript', 86400 * 400),
  });
}

/** The preview's whole tree: "/" with the home folder and the sample drive. */
export function sampleTree(): PreviewNode {
  const root = dir(
    {
      home: dir({ alex: homeFolder() }, { protection: 'locked' }),
      media: dir({ alex: dir({ QUIBOS: dir({ QuibOS: quibosFolder() }) }) }, { protection: 'locked' }),
      usr: dir({}, { protection: 'locked' }),
      etc: dir({}, { protection: 'locked' }),
    },
    { protection: 'locked' },
  );
  return root;
}

export const filesTexts = {
  nameEmpty: "Names can't be empty.",
  nameSlash: "Names can't contain “/”.",
  exists: (verb: string, name: string) => `Couldn't ${verb} “${name}”: something with that name already exists.`,
  locked: (name: string) => `“${name}” is a top-level folder and can't be renamed, moved or deleted.`,
  readOnly: (name: string) =>
    `“${name}” holds QuibOS's own data and is read-only here, so a stray click can't break your session.`,
  notFolder: (name: string) => `Couldn't open “${name}”: it isn't a folder.`,
  missing: (name: string) => `Couldn't open “${name}”: it no longer exists.`,
  changedOnDisk: 'This file changed on disk after you opened it. Reopen it to see the new version before saving.',
  restoreTaken: (name: string) => `Couldn't restore “${name}”: something with that name is already there.`,
};

const lastName = (path: string) => (path === '/' ? '/' : path.slice(path.lastIndexOf('/') + 1));
const parentOf = (path: string) => (path.lastIndexOf('/') <= 0 ? '/' : path.slice(0, path.lastIndexOf('/')));
const join = (folder: string, name: string) => (folder === '/' ? `/${name}` : `${folder}/${name}`);

export function findNode(root: PreviewNode, path: string): PreviewNode | null {
  let node: PreviewNode | undefined = root;
  for (const part of path.split('/')) {
    if (part === '') continue;
    node = node?.children?.[part];
    if (!node) return null;
  }
  return node ?? null;
}

function location(path: string) {
  const onDrive = path === DRIVE.mountPoint || path.startsWith(`${DRIVE.mountPoint}/`);
  if (onDrive) {
    return {
      kind: 'quibos',
      label: 'QUIBOS',
      mountPoint: DRIVE.mountPoint,
      device: DRIVE.device,
      fsType: DRIVE.fsType,
      usb: true,
      removable: true,
      readOnly: false,
      freeBytes: DRIVE.freeBytes,
      totalBytes: DRIVE.totalBytes,
    };
  }
  const home = path === SAMPLE_HOME || path.startsWith(`${SAMPLE_HOME}/`);
  return {
    kind: home ? 'home' : 'system',
    label: home ? 'Home' : 'This computer',
    mountPoint: '/',
    device: '/dev/nvme0n1p2',
    fsType: 'ext4',
    usb: false,
    removable: false,
    readOnly: false,
    freeBytes: 212 * 1024 ** 3,
    totalBytes: 476 * 1024 ** 3,
  };
}

/** How long each step of a simulated copy or move takes, in milliseconds. */
export const TRANSFER_STEP_MS = 120;

export function filesHandlers({ now, host }: PreviewContext): Handlers {
  const started = Math.floor(now());
  const tree = sampleTree();
  let nextJob = 1;
  const cancelled = new Set<number>();
  const trashed: TrashedNode[] = [
    { id: 'trash-1', originalPath: `${SAMPLE_FILES}/old draft.txt`, deletedAt: started - 86400 * 2, node: file(12 * KiB, 'text/plain') },
    { id: 'trash-2', originalPath: `${SAMPLE_FILES}/Photos 2019`, deletedAt: started - 3 * 3600, node: dir({ 'beach.jpg': file(2 * MiB, 'image/jpeg') }) },
  ];
  let nextTrash = 3;
  /** The modification time of a node, in unix seconds. */
  const modifiedOf = (node: PreviewNode) => node.savedAt ?? started - (node.age ?? 3600);

  const entryOf = (path: string, node: PreviewNode) => {
    const name = lastName(path);
    const isDir = node.children !== undefined;
    return {
      name,
      path,
      kind: isDir ? 'dir' : 'file',
      isDir,
      size: isDir ? 0 : Math.round(node.size ?? 0),
      modified: modifiedOf(node),
      hidden: name.startsWith('.'),
      mime: isDir ? null : (node.mime ?? null),
      protection: node.protection ?? 'none',
      linkTarget: null,
      brokenLink: false,
      executable: node.executable ?? false,
      unsupportedName: false,
    };
  };

  const folderAt = (path: string): PreviewNode => {
    const node = findNode(tree, path);
    if (!node) throw new Error(filesTexts.missing(lastName(path)));
    if (!node.children) throw new Error(filesTexts.notFolder(lastName(path)));
    return node;
  };

  const entriesOf = (path: string, node: PreviewNode, showHidden: boolean) =>
    Object.entries(node.children ?? {})
      .filter(([name]) => showHidden || !name.startsWith('.'))
      .map(([name, child]) => entryOf(join(path, name), child));

  const parentNode = (path: string) => folderAt(parentOf(path));
  const refuseProtected = (path: string) => {
    const node = findNode(tree, path);
    if (!node) throw new Error(filesTexts.missing(lastName(path)));
    if (node.protection === 'locked') throw new Error(filesTexts.locked(lastName(path)));
    if (node.protection === 'readOnly') throw new Error(filesTexts.readOnly(lastName(path)));
    return node;
  };
  const create = (parent: unknown, name: unknown, node: PreviewNode) => {
    const folder = folderAt(String(parent));
    const text = String(name);
    if (text.trim() === '') throw new Error(filesTexts.nameEmpty);
    if (text.includes('/')) throw new Error(filesTexts.nameSlash);
    if (folder.children![text]) throw new Error(filesTexts.exists('create', text));
    folder.children![text] = { ...node, age: 0 };
    return entryOf(join(String(parent), text), folder.children![text]!);
  };
  const removeAll = (paths: unknown) => {
    const failures: { path: string; message: string }[] = [];
    let deleted = 0;
    for (const path of Array.isArray(paths) ? paths.map(String) : []) {
      try {
        refuseProtected(path);
        delete parentNode(path).children![lastName(path)];
        deleted += 1;
      } catch (failure) {
        failures.push({ path, message: (failure as Error).message });
      }
    }
    return { deleted, failures };
  };
  const copyOf = (node: PreviewNode): PreviewNode => ({
    ...node,
    children: node.children ? Object.fromEntries(Object.entries(node.children).map(([k, v]) => [k, copyOf(v)])) : undefined,
  });
  /** "name (2).ext", "name (3).ext", … the first free one in a folder. */
  const keptName = (folder: PreviewNode, name: string) => {
    const dot = name.lastIndexOf('.');
    const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
    for (let n = 2; ; n += 1) if (!folder.children![`${stem} (${n})${ext}`]) return `${stem} (${n})${ext}`;
  };
  const sizeOf = (node: PreviewNode): number =>
    node.children ? Object.values(node.children).reduce((sum, child) => sum + sizeOf(child), 0) : Math.round(node.size ?? 0);
  const previewOf = (path: string, node: PreviewNode) => {
    const mime = node.mime ?? null;
    const text = mime !== null && (mime.startsWith('text/') || mime === 'application/json');
    const image = mime?.startsWith('image/') === true;
    const protection = node.protection ?? 'none';
    return {
      kind: text ? 'text' : image ? 'image' : 'none',
      mime,
      size: Math.round(node.size ?? 0),
      modified: modifiedOf(node),
      dataUrl: image ? PIXEL : null,
      text: text ? (node.text ?? `Sample text of ${lastName(path)}\n`) : null,
      truncated: false,
      editable: text && protection !== 'readOnly',
    };
  };
  const wait = (ms: number) =>
    new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, ms);
      host.disposables.add({ dispose: () => clearTimeout(timer) });
    });

  return {
    files_create_folder: ({ parent, name }) => create(parent, name, dir()),
    files_create_file: ({ parent, name }) => create(parent, name, file(0, String(name).endsWith('.txt') ? 'text/plain' : undefined, 0)),
    files_rename: ({ path, newName }) => {
      const from = String(path);
      const node = refuseProtected(from);
      const folder = parentNode(from);
      const name = String(newName);
      if (name.trim() === '') throw new Error(filesTexts.nameEmpty);
      if (name.includes('/')) throw new Error(filesTexts.nameSlash);
      if (folder.children![name]) throw new Error(filesTexts.exists('rename', lastName(from)));
      delete folder.children![lastName(from)];
      folder.children![name] = node;
      return entryOf(join(parentOf(from), name), node);
    },
    files_trash: ({ paths }) => {
      const list = Array.isArray(paths) ? paths.map(String) : [];
      const kept = list.map((path) => ({ path, node: findNode(tree, path) }));
      const result = removeAll(paths);
      const failed = new Set(result.failures.map((failure) => failure.path));
      for (const { path, node } of kept) {
        if (node && !failed.has(path)) trashed.unshift({ id: `trash-${nextTrash++}`, originalPath: path, deletedAt: Math.floor(now()), node });
      }
      return result;
    },
    files_trash_list: () =>
      trashed.map(({ id, originalPath, deletedAt, node }) => ({
        id,
        name: lastName(originalPath),
        originalPath,
        deletedAt,
        isDir: node.children !== undefined,
        size: node.children ? null : Math.round(node.size ?? 0),
      })),
    files_trash_restore: ({ ids }) => {
      const wanted = Array.isArray(ids) ? ids.map(String) : [];
      let restored = 0;
      for (const id of wanted) {
        const at = trashed.findIndex((item) => item.id === id);
        if (at < 0) continue;
        const item = trashed[at]!;
        const folder = folderAt(parentOf(item.originalPath));
        const name = lastName(item.originalPath);
        if (folder.children![name]) throw new Error(filesTexts.restoreTaken(name));
        folder.children![name] = item.node;
        trashed.splice(at, 1);
        restored += 1;
      }
      return restored;
    },
    files_trash_purge: ({ ids }) => {
      if (ids === null || ids === undefined) return trashed.splice(0).length;
      const wanted = new Set(Array.isArray(ids) ? ids.map(String) : []);
      const before = trashed.length;
      trashed.splice(0, trashed.length, ...trashed.filter((item) => !wanted.has(item.id)));
      return before - trashed.length;
    },
    files_properties: ({ path }) => {
      const at = String(path);
      const node = findNode(tree, at);
      if (!node) throw new Error(filesTexts.missing(lastName(at)));
      const entry = entryOf(at, node);
      const protection = node.protection ?? 'none';
      return {
        name: entry.name,
        path: at,
        kind: entry.kind,
        isDir: entry.isDir,
        mime: entry.mime,
        size: entry.size,
        modified: entry.modified,
        accessed: entry.modified,
        created: null,
        permissions: entry.isDir || entry.executable ? 'rwxr-xr-x' : 'rw-r--r--',
        ownedByYou: true,
        writable: protection !== 'readOnly',
        protection,
        linkTarget: null,
        location: location(entry.isDir ? at : parentOf(at)),
      };
    },
    files_folder_size: ({ path }) => {
      const node = folderAt(String(path));
      let files = 0;
      let folders = 0;
      let bytes = 0;
      const walk = (folder: PreviewNode) => {
        for (const child of Object.values(folder.children ?? {})) {
          if (child.children) {
            folders += 1;
            walk(child);
          } else {
            files += 1;
            bytes += Math.round(child.size ?? 0);
          }
        }
      };
      walk(node);
      return { bytes, files, folders, truncated: false };
    },
    files_apps_for: ({ path }) => {
      const node = findNode(tree, String(path));
      const mime = node?.mime ?? null;
      const text = mime !== null && mime.startsWith('text/');
      return {
        mime,
        appIds: text ? ['org.mozilla.firefox.desktop', 'vim.desktop', 'org.gnome.TextEditor.desktop'] : [],
        defaultApp: text ? 'org.gnome.TextEditor.desktop' : null,
      };
    },
    files_save_text: ({ path, content, expectedModified }) => {
      const at = String(path);
      const node = findNode(tree, at);
      if (!node || node.children) throw new Error(filesTexts.missing(lastName(at)));
      if (typeof expectedModified === 'number' && expectedModified !== modifiedOf(node)) throw new Error(filesTexts.changedOnDisk);
      const text = String(content);
      node.text = text;
      node.size = new TextEncoder().encode(text).length;
      // A save moves the time on by at least a second, so the next save's check sees it.
      node.savedAt = Math.max(modifiedOf(node) + 1, Math.floor(now()));
      return previewOf(at, node);
    },
    files_delete: ({ paths }) => removeAll(paths),
    files_conflicts: ({ sources, dest }) => {
      const folder = folderAt(String(dest));
      return (Array.isArray(sources) ? sources.map(String) : [])
        .filter((source) => parentOf(source) !== String(dest))
        .map(lastName)
        .filter((name) => folder.children![name] !== undefined);
    },
    files_cancel_job: ({ jobId }) => {
      cancelled.add(Number(jobId));
      return true;
    },
    files_transfer: async ({ op, sources, dest, policy, onEvent }) => {
      const jobId = nextJob++;
      const send = (value: unknown) => host.send(onEvent, value);
      const target = folderAt(String(dest));
      const list = Array.isArray(sources) ? sources.map(String) : [];
      const nodes = list.map((path) => findNode(tree, path));
      const totalBytes = nodes.reduce((sum, node) => sum + (node ? sizeOf(node) : 0), 0);
      await wait(0);
      send({ type: 'started', jobId });
      send({ type: 'progress', phase: 'scanning', doneBytes: 0, totalBytes: 0, doneItems: 0, totalItems: list.length, current: null });
      const result = { jobId, op, done: 0, skipped: 0, failures: [] as { path: string; message: string }[], cancelled: false, created: [] as string[], bytes: 0 };
      for (const [index, source] of list.entries()) {
        await wait(TRANSFER_STEP_MS);
        if (cancelled.has(jobId)) {
          result.cancelled = true;
          break;
        }
        const node = nodes[index];
        send({ type: 'progress', phase: op === 'move' ? 'moving' : 'copying', doneBytes: result.bytes, totalBytes, doneItems: index, totalItems: list.length, current: lastName(source) });
        if (!node) {
          result.failures.push({ path: source, message: filesTexts.missing(lastName(source)) });
          continue;
        }
        if (op === 'move' && (node.protection ?? 'none') !== 'none') {
          const text = node.protection === 'locked' ? filesTexts.locked : filesTexts.readOnly;
          result.failures.push({ path: source, message: text(lastName(source)) });
          continue;
        }
        let name = lastName(source);
        const sameFolder = parentOf(source) === String(dest);
        if (sameFolder && op === 'move') {
          result.skipped += 1;
          continue;
        }
        if (target.children![name]) {
          if (sameFolder || policy === 'keepBoth') name = keptName(target, name);
          else if (policy === 'skip') {
            result.skipped += 1;
            continue;
          }
        }
        target.children![name] = op === 'move' ? node : copyOf(node);
        if (op === 'move') delete parentNode(source).children![lastName(source)];
        result.done += 1;
        result.bytes += sizeOf(node);
        result.created.push(join(String(dest), name));
      }
      if (!result.cancelled) {
        send({ type: 'progress', phase: 'syncing', doneBytes: totalBytes, totalBytes, doneItems: list.length, totalItems: list.length, current: null });
        await wait(TRANSFER_STEP_MS);
      }
      return result;
    },
    files_places: () => [
      {
        id: 'files',
        section: 'quibos',
        label: 'My files',
        path: SAMPLE_FILES,
        icon: 'files',
        detail: null,
        usb: true,
        freeBytes: DRIVE.freeBytes,
        totalBytes: DRIVE.totalBytes,
      },
      { id: 'quibos', section: 'quibos', label: 'QuibOS folder', path: SAMPLE_ROOT, icon: 'quibos', detail: null, usb: false, freeBytes: null, totalBytes: null },
      { id: 'home', section: 'computer', label: 'Home', path: SAMPLE_HOME, icon: 'home', detail: null, usb: false, freeBytes: null, totalBytes: null },
      ...['Desktop', 'Documents', 'Downloads', 'Pictures'].map((name) => ({
        id: `xdg-${name.toUpperCase()}`,
        section: 'computer',
        label: name,
        path: `${SAMPLE_HOME}/${name}`,
        icon: name.toLowerCase(),
        detail: null,
        usb: false,
        freeBytes: null,
        totalBytes: null,
      })),
      { id: 'computer', section: 'computer', label: 'Computer', path: '/', icon: 'computer', detail: 'The whole file system', usb: false, freeBytes: null, totalBytes: null },
    ],
    files_list: ({ path, showHidden }) => {
      const folder = String(path);
      const node = folderAt(folder);
      const protection = node.protection ?? 'none';
      return {
        path: folder,
        name: lastName(folder),
        parent: folder === '/' ? null : parentOf(folder),
        entries: entriesOf(folder, node, showHidden === true),
        protection,
        writable: protection !== 'readOnly',
        truncated: false,
        location: location(folder),
      };
    },
    files_search: ({ dir: start, query, showHidden }) => {
      const needle = String(query).toLowerCase();
      const found: ReturnType<typeof entryOf>[] = [];
      let scanned = 0;
      const walk = (path: string, node: PreviewNode) => {
        for (const entry of entriesOf(path, node, showHidden === true)) {
          scanned += 1;
          if (entry.name.toLowerCase().includes(needle)) found.push(entry);
          const child = findNode(tree, entry.path);
          if (child?.children) walk(entry.path, child);
        }
      };
      walk(String(start), folderAt(String(start)));
      return { entries: found, truncated: false, cancelled: false, scanned };
    },
    files_thumbnail: ({ path }) => {
      const node = findNode(tree, String(path));
      return node?.mime?.startsWith('image/') ? PIXEL : null;
    },
    files_preview: ({ path }) => {
      const node = findNode(tree, String(path));
      if (!node || node.children) throw new Error(filesTexts.missing(lastName(String(path))));
      return previewOf(String(path), node);
    },
  };
}
