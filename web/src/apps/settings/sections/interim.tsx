// The section that belongs to another part of the system, until its page
// is in: its heading and the note that it is not there yet.

import { InterimSection } from './common';

export const interimHeadings = {
  plugins: { title: 'Plugins' },
} as const;

export const PluginsSection = () => <InterimSection {...interimHeadings.plugins} />;
