import { History } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'activity',
  title: 'Activity',
  subtitle: 'Action history',
  icon: History,
  tile: ['#fbbf24', '#db2777'],
  defaultSize: { width: 720, height: 560 },
  minSize: { width: 460, height: 360 },
  dock: false,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
