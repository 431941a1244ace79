// Terminals: shells on pseudo-terminals, their output on a channel, and
// the command history kept on the drive.

import { callCommand, callCommandNow, callWithEvents } from '../lib/bridge';
import type { EventHandler } from '../lib/host';

export const terminalCommands = {
  spawn: <T = unknown, E = unknown>(
    cols: number,
    rows: number,
    cwd: string | null,
    appId: string | null,
    file: string | null,
    onEvent: EventHandler<E>,
  ) =>
    // The terminal's output goes on after the reply, until its exit event.
    callWithEvents<T, E>('terminal_spawn', { cols, rows, cwd, appId, file }, onEvent, (event) =>
      (event as { type?: unknown } | null)?.type === 'exit',
    ),
  write: (id: number, data: string, binary: boolean) => callCommand('terminal_write', { id, data, binary }),
  resize: (id: number, cols: number, rows: number) => callCommand('terminal_resize', { id, cols, rows }),
  // Sent while the emulator is still drawing, so the core reads on sooner.
  ack: (id: number, bytes: number) => callCommandNow<null>('terminal_ack', { id, bytes }),
  status: <T = unknown>(id: number) => callCommand<T>('terminal_status', { id }),
  close: (id: number) => callCommand('terminal_close', { id }),
  closeAll: () => callCommand<number>('terminal_close_all'),
  history: <T = unknown>(limit: number) => callCommand<T>('terminal_history', { limit }),
  historyClear: () => callCommand('terminal_history_clear'),
};
