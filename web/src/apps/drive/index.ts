import { Usb } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'drive',
  title: 'USB Drive',
  subtitle: 'Portable storage',
  icon: Usb,
  tile: ['#f472b6', '#8b5cf6'],
  defaultSize: { width: 760, height: 600 },
  minSize: { width: 520, height: 420 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
