import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { SAMPLE_SHOT, sampleActionLog } from '../sample';

export const activityTexts = {
  noPicture: (shotId: string) => `Design preview: there is no picture ${shotId}.`,
};

export function activityHandlers({ now }: PreviewContext): Handlers {
  return {
    action_log: ({ limit }) => sampleActionLog(now()).slice(0, Number(limit)),
    action_log_clear: () => null,
    // The pictures of Claude's steps that the Activity window shows.
    computer_thumb: ({ shotId }) => {
      if (shotId !== 'shot-2') throw new Error(activityTexts.noPicture(String(shotId)));
      return SAMPLE_SHOT;
    },
  };
}
