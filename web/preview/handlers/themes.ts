import type { Handlers } from '../host';

export function themesHandlers(): Handlers {
  return {
    themes_list: () => [],
  };
}
