import type { Handlers } from '../host';

export function terminalHandlers(): Handlers {
  return {
    terminal_close_all: () => 0,
  };
}
