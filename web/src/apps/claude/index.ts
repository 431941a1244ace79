import { MessageCircle } from 'lucide-preact';
import { lazyMount } from '../../shell/windows/page';
import type { AppManifest } from '../manifest';

export const manifest: AppManifest = {
  id: 'claude',
  title: 'Claude',
  subtitle: 'Your AI assistant',
  icon: MessageCircle,
  tile: ['#fdba74', '#c026d3'],
  defaultSize: { width: 1040, height: 740 },
  minSize: { width: 640, height: 460 },
  dock: true,
  desktop: true,
  // Loaded on first use.
  mount: lazyMount(() => import('./page')),
};
