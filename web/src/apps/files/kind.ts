// What kind of item an entry is, in words, with the icon and colour the
// views draw it with.

import type { FileEntry } from './types';

export type KindIcon =
  | 'broken'
  | 'folder'
  | 'folderLock'
  | 'folderLink'
  | 'data'
  | 'image'
  | 'video'
  | 'audio'
  | 'pdf'
  | 'archive'
  | 'sheet'
  | 'slides'
  | 'document'
  | 'script'
  | 'launcher'
  | 'package'
  | 'disc'
  | 'code'
  | 'text'
  | 'program'
  | 'file';

export interface FileKind {
  label: string;
  icon: KindIcon;
  color: string;
}

/** The part of a name after its last dot, in capitals; none without a dot. */
export function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? null : name.slice(dot + 1).toUpperCase();
}

const CODE = /(javascript|typescript|x-python|rust|x-c|x-go|x-java|x-ruby|x-php|css|html|json|xml|yaml|toml|sql|x-makefile)/;
const ARCHIVE = /(zip|tar|gzip|x-xz|7z|rar|compressed|bzip)/;

const COLORS: Record<KindIcon, string> = {
  broken: '#f87171',
  folder: '#60a5fa',
  folderLock: '#94a3b8',
  folderLink: '#38bdf8',
  data: '#94a3b8',
  image: '#f472b6',
  video: '#a78bfa',
  audio: '#fb923c',
  pdf: '#ef4444',
  archive: '#eab308',
  sheet: '#22c55e',
  slides: '#f97316',
  document: '#3b82f6',
  script: '#10b981',
  launcher: '#14b8a6',
  package: '#8b5cf6',
  disc: '#64748b',
  code: '#06b6d4',
  text: '#cbd5e1',
  program: '#84cc16',
  file: '#9ca3af',
};

const kind = (label: string, icon: KindIcon): FileKind => ({ label, icon, color: COLORS[icon] });

/** The kind of an entry: the first matching test in the order the Kind column is defined by. */
export function fileKind(entry: FileEntry): FileKind {
  const ext = extensionOf(entry.name);
  const mime = (entry.mime ?? '').toLowerCase();
  if (entry.brokenLink) return kind('Broken link', 'broken');
  if (entry.isDir) {
    if (entry.protection === 'readOnly') return kind('Protected folder', 'folderLock');
    if (entry.kind === 'symlink') return kind('Link to folder', 'folderLink');
    return kind('Folder', 'folder');
  }
  if (entry.protection === 'readOnly') return kind('QuibOS data', 'data');
  if (mime.startsWith('image/')) return kind(`${ext ?? 'Image'} image`, 'image');
  if (mime.startsWith('video/')) return kind(`${ext ?? 'Video'} video`, 'video');
  if (mime.startsWith('audio/')) return kind(`${ext ?? 'Audio'} audio`, 'audio');
  if (mime === 'application/pdf') return kind('PDF document', 'pdf');
  if (ARCHIVE.test(mime)) return kind('Archive', 'archive');
  if (/spreadsheet|ms-excel|text\/csv/.test(mime)) return kind('Spreadsheet', 'sheet');
  if (/presentation|powerpoint/.test(mime)) return kind('Presentation', 'slides');
  if (/wordprocessing|msword|opendocument\.text|epub/.test(mime)) return kind('Document', 'document');
  if (mime === 'application/x-shellscript') return kind('Shell script', 'script');
  if (mime === 'application/x-desktop') return kind('App launcher', 'launcher');
  if (
    mime === 'application/vnd.appimage' ||
    mime === 'application/x-executable' ||
    mime.includes('debian') ||
    mime === 'application/x-rpm'
  )
    return kind('Program package', 'package');
  if (mime === 'application/x-cd-image') return kind('Disc image', 'disc');
  if (mime === 'text/markdown') return kind('Markdown', 'text');
  if (CODE.test(mime)) return kind(`${ext ?? 'Source'} code`, 'code');
  if (mime.startsWith('text/')) return kind('Text', 'text');
  if (entry.executable) return kind('Program', 'program');
  return kind(ext === null ? 'File' : `${ext} file`, 'file');
}

const PREVIEWABLE_IMAGES = new Set([
  'image/png',
  'image/jpeg',
  'image/gif',
  'image/webp',
  'image/avif',
  'image/bmp',
  'image/svg+xml',
  'image/vnd.microsoft.icon',
  'image/x-icon',
]);

/** Whether the page can show an entry's picture itself. */
export function isPreviewableImage(entry: FileEntry): boolean {
  return !entry.isDir && entry.mime !== null && PREVIEWABLE_IMAGES.has(entry.mime);
}
