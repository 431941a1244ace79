import { Activity } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'system',
  title: 'System',
  subtitle: 'Hardware & session',
  icon: Activity,
  tile: ['#22d3ee', '#6366f1'],
  defaultSize: { width: 860, height: 620 },
  minSize: { width: 520, height: 420 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
