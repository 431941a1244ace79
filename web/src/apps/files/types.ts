// The records the file commands answer with, as the Files window reads them.

export type Protection = 'none' | 'locked' | 'readOnly';

export interface FileEntry {
  name: string;
  path: string;
  kind: 'file' | 'dir' | 'symlink' | 'other';
  isDir: boolean;
  size: number;
  modified: number | null;
  hidden: boolean;
  mime: string | null;
  protection: Protection;
  linkTarget: string | null;
  brokenLink: boolean;
  executable: boolean;
  unsupportedName: boolean;
}

export type LocationKind = 'quibos' | 'drive' | 'external' | 'home' | 'system';

export interface DriveLocation {
  kind: LocationKind;
  label: string;
  mountPoint: string | null;
  device: string | null;
  fsType: string | null;
  usb: boolean;
  removable: boolean;
  readOnly: boolean;
  freeBytes: number | null;
  totalBytes: number | null;
}

export interface FolderListing {
  path: string;
  name: string;
  parent: string | null;
  entries: FileEntry[];
  protection: Protection;
  writable: boolean;
  truncated: boolean;
  location: DriveLocation;
}

export interface Place {
  id: string;
  section: 'quibos' | 'computer' | 'drives';
  label: string;
  path: string;
  icon: string;
  detail: string | null;
  usb: boolean;
  freeBytes: number | null;
  totalBytes: number | null;
}

export interface SearchResult {
  entries: FileEntry[];
  truncated: boolean;
  cancelled: boolean;
  scanned: number;
}

export interface FilePreview {
  kind: 'image' | 'text' | 'none';
  mime: string | null;
  size: number;
  modified: number | null;
  dataUrl: string | null;
  text: string | null;
  truncated: boolean;
  editable: boolean;
}
