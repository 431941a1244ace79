// The example plugins as the preview offers them for review: the manifests
// shipped in the program's plugins folder made into plugin records, with
// the permission table the program shows.

import type { PluginInfo, PluginPermissionInfo } from '../src/api';
import focusTimer from '../../plugins/focus-timer/manifest.json';
import linuxToolbox from '../../plugins/linux-toolbox/manifest.json';
import quickNotes from '../../plugins/quick-notes/manifest.json';
import textTools from '../../plugins/text-tools/manifest.json';

const PERMISSIONS: Record<string, Omit<PluginPermissionInfo, 'id' | 'granted' | 'new'>> = {
  storage: {
    title: 'Keep its own data',
    description: "Saves its settings and data in QuibOS's database on your drive. It can't see other plugins' data.",
    risk: 'low',
  },
  notifications: { title: 'Show notifications', description: 'Can show notifications on your desktop (at most 10 a minute).', risk: 'low' },
  'files.read': {
    title: 'Read files you give it',
    description: "When you choose one of its actions on a file in Files, it can read that file. It can't browse your files or see anything else.",
    risk: 'medium',
  },
  'files.folder': {
    title: 'Its own folder in My files',
    description: 'Can create, read and delete files in My files › Plugins › its own folder on your drive. Nowhere else.',
    risk: 'medium',
  },
  claude: {
    title: 'Ask Claude',
    description:
      'Can send text to Claude with your API key, which costs money (at most 10 requests every 10 minutes). Each request is listed in Activity.',
    risk: 'high',
  },
  system: {
    title: 'Read system information',
    description: 'Can see the Linux version, desktop, processor, memory and free space on your drive. Not your name, files or network.',
    risk: 'low',
  },
  terminal: {
    title: 'Suggest terminal commands',
    description:
      "Adds ready-made commands to the Terminal's Snippets menu. A command only goes into your terminal when you click it, and never runs until you press Enter.",
    risk: 'low',
  },
  'ai.tools': {
    title: 'Give Claude tools',
    description: "Claude can use this plugin's tools in Chat mode. QuibOS asks you the first time Claude uses them in each conversation.",
    risk: 'medium',
  },
};

/** A manifest as the preview reads it. */
export interface PreviewManifest {
  id: string;
  name: string;
  version: string;
  description?: string;
  author?: string;
  icon?: string;
  permissions: string[];
  panels?: { id: string; title: string; entry: string; width?: number; height?: number }[];
  background?: string;
  tools?: { name: string; description: string }[];
  fileActions?: { id: string; title: string; panel?: string; extensions?: string[]; mimeTypes?: string[]; multiple?: boolean }[];
  terminalSnippets?: { title: string; command: string; description?: string }[];
}

export const EXAMPLE_MANIFESTS: readonly PreviewManifest[] = [quickNotes, textTools, focusTimer, linuxToolbox];

export const EXAMPLE_IDS = EXAMPLE_MANIFESTS.map((m) => m.id);

/** A manifest's plugin record with these permissions granted and the given status. */
export function pluginFromManifest(manifest: PreviewManifest, granted: readonly string[], status: string): PluginInfo {
  return {
    id: manifest.id,
    name: manifest.name,
    version: manifest.version,
    description: manifest.description ?? null,
    author: manifest.author ?? null,
    homepage: null,
    icon: manifest.icon ?? null,
    status,
    error: null,
    enabled: status === 'enabled',
    permissions: manifest.permissions.map((id) => ({
      id,
      ...(PERMISSIONS[id] ?? { title: id, description: '', risk: 'high' }),
      granted: granted.includes(id),
      new: false,
    })),
    panels: (manifest.panels ?? []).map((p) => ({ id: p.id, title: p.title, entry: p.entry, width: p.width ?? null, height: p.height ?? null })),
    tools: manifest.tools ?? [],
    hasBackground: manifest.background !== undefined,
    background: manifest.background ?? null,
    fileActions: (manifest.fileActions ?? []).map((a) => ({
      id: a.id,
      title: a.title,
      panel: a.panel ?? null,
      extensions: a.extensions ?? [],
      mimeTypes: a.mimeTypes ?? [],
      multiple: a.multiple ?? false,
    })),
    terminalSnippets: (manifest.terminalSnippets ?? []).map((s) => ({ title: s.title, command: s.command, description: s.description ?? null })),
    bundled: EXAMPLE_IDS.includes(manifest.id),
    sizeBytes: 24_576,
    storageBytes: 0,
    installedAt: null,
  };
}

/** A small icon for reviews: a rounded square in the accent colour. */
export const PREVIEW_ICON_DATA =
  'data:image/svg+xml;base64,' +
  btoa('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect x="4" y="4" width="56" height="56" rx="14" fill="#8b5cf6"/></svg>');
