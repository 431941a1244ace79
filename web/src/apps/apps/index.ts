import { LayoutGrid } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'apps',
  title: 'Applications',
  subtitle: 'Launch Linux apps',
  icon: LayoutGrid,
  tile: ['#818cf8', '#7c3aed'],
  defaultSize: { width: 920, height: 620 },
  minSize: { width: 560, height: 420 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
