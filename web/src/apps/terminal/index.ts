import { SquareTerminal } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'terminal',
  title: 'Terminal',
  subtitle: 'Your shell, your permissions',
  icon: SquareTerminal,
  tile: ['#6ee7b7', '#0f766e'],
  defaultSize: { width: 900, height: 580 },
  minSize: { width: 480, height: 300 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
