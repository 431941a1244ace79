import type { Handlers } from '../host';
import { samplePlugins } from '../sample';

export function pluginsHandlers(): Handlers {
  return {
    plugins_list: () => samplePlugins,
  };
}
