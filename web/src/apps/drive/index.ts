import { Usb } from 'lucide-preact';
import { interimPage } from '../interim';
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
  mount: interimPage('USB Drive'),
};
