import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { sampleLive, sampleLogLines, sampleSystemInfo } from '../sample';

export function systemHandlers({ params }: PreviewContext): Handlers {
  let liveTick = 0;
  return {
    system_info: () => sampleSystemInfo(params.lowres),
    live_stats: () => sampleLive(liveTick++, params.lowres),
    set_interface_scale: () => null,
    logs_tail: ({ lines }) => sampleLogLines.slice(Math.max(0, sampleLogLines.length - Number(lines))),
  };
}
