import { Activity } from 'lucide-preact';
import { interimPage } from '../interim';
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
  mount: interimPage('System'),
};
