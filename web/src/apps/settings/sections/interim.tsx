// The sections that belong to other parts of the system, until their pages
// are in: each with its heading and the note that it is not there yet.

import { InterimSection } from './common';

export const interimHeadings = {
  plugins: { title: 'Plugins' },
  backup: { title: 'Backup & restore' },
} as const;

export const PluginsSection = () => <InterimSection {...interimHeadings.plugins} />;
export const BackupSection = () => <InterimSection {...interimHeadings.backup} />;
