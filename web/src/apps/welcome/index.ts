import { Sparkles } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'welcome',
  title: 'Welcome',
  subtitle: 'Start here',
  icon: Sparkles,
  tile: ['#a78bfa', '#c026d3'],
  defaultSize: { width: 900, height: 720 },
  minSize: { width: 560, height: 420 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
