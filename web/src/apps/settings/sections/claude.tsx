// The Claude section, loaded on first use.

import { InterimSection } from './common';

export function Section() {
  return <InterimSection title="Claude" />;
}
