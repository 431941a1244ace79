// The sections of the Settings window, in list order, and which one a
// window shows for the `section` it was opened with.

import type { LucideIcon } from 'lucide-preact';
import {
  DatabaseBackup,
  FolderOpenDot,
  Info,
  LayoutDashboard,
  Lock,
  MessageCircle,
  Monitor,
  Palette,
  Puzzle,
  SquareTerminal,
  Usb,
} from 'lucide-preact';

export type SectionId =
  | 'claude'
  | 'computer'
  | 'terminal'
  | 'files'
  | 'appearance'
  | 'desktop'
  | 'plugins'
  | 'backup'
  | 'storage'
  | 'privacy'
  | 'about';

export interface SettingsSection {
  readonly id: SectionId;
  readonly label: string;
  readonly glyph: LucideIcon;
}

export const settingsSections: readonly SettingsSection[] = [
  { id: 'claude', label: 'Claude', glyph: MessageCircle },
  { id: 'computer', label: 'Computer control', glyph: Monitor },
  { id: 'terminal', label: 'Terminal', glyph: SquareTerminal },
  { id: 'files', label: 'Files', glyph: FolderOpenDot },
  { id: 'appearance', label: 'Appearance', glyph: Palette },
  { id: 'desktop', label: 'Desktop', glyph: LayoutDashboard },
  { id: 'plugins', label: 'Plugins', glyph: Puzzle },
  { id: 'backup', label: 'Backup & restore', glyph: DatabaseBackup },
  { id: 'storage', label: 'Storage', glyph: Usb },
  { id: 'privacy', label: 'Privacy & data', glyph: Lock },
  { id: 'about', label: 'About', glyph: Info },
];

/** The section shown when the window is opened without a valid one. */
export const FIRST_SECTION: SectionId = 'claude';

export function isSectionId(value: unknown): value is SectionId {
  return typeof value === 'string' && settingsSections.some((section) => section.id === value);
}
