// Whether Welcome opens by itself once the desktop is shown: on a first run,
// and until the user has said they have seen it.

import type { BootInfo } from '../../api/session';
import type { Json } from '../../lib/host';

export function opensAtStart(report: Pick<BootInfo, 'firstRun'> | null, seen: Json | undefined): boolean {
  return report?.firstRun === true || seen !== true;
}
