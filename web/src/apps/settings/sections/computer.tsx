// The Computer control section, loaded on first use.

import { InterimSection } from './common';

export function Section() {
  return <InterimSection title="Computer control" />;
}
