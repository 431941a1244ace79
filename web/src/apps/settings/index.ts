import { SlidersHorizontal } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'settings',
  title: 'Settings',
  subtitle: 'Make it yours',
  icon: SlidersHorizontal,
  tile: ['#6b6587', '#25222f'],
  defaultSize: { width: 900, height: 640 },
  minSize: { width: 620, height: 440 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
