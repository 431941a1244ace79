import type { Handlers } from '../host';

export function pluginsHandlers(): Handlers {
  return {
    plugins_list: () => [],
  };
}
