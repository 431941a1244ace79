import { FolderOpen } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'files',
  title: 'Files',
  subtitle: 'Your drive & this computer',
  icon: FolderOpen,
  tile: ['#7dd3fc', '#4f46e5'],
  defaultSize: { width: 1060, height: 680 },
  minSize: { width: 620, height: 420 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
