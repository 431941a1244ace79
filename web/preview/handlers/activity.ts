import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { sampleActionLog } from '../sample';

export function activityHandlers({ now }: PreviewContext): Handlers {
  return {
    action_log: ({ limit }) => sampleActionLog(now()).slice(0, Number(limit)),
    action_log_clear: () => null,
  };
}
