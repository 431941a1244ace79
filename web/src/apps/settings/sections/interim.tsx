// The sections that belong to other parts of the system, until their pages
// are in: each with its heading and the note that it is not there yet.

import { InterimSection } from './common';

export const interimHeadings = {
  backup: { title: 'Backup & restore' },
} as const;

export const BackupSection = () => <InterimSection {...interimHeadings.backup} />;
