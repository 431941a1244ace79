// Computer use: Claude's tasks on this computer, their approvals, and the
// overlay window's controls.

import { callCommand, callWithEvents } from '../lib/bridge';
import type { EventHandler } from '../lib/host';
import type { TurnOverrides } from './chat';

export type ComputerDecision = 'allow' | 'allowTask' | 'deny' | 'stop';

export const computerCommands = {
  report: <T = unknown>() => callCommand<T>('computer_report'),
  run: <T = unknown, E = unknown>(conversationId: string, text: string, overrides: TurnOverrides, onEvent: EventHandler<E>) =>
    callWithEvents<T, E>('computer_run', { conversationId, text, overrides }, onEvent),
  decide: (requestId: string, decision: ComputerDecision, reason: string | null = null) =>
    callCommand<boolean>('computer_decide', { requestId, decision, reason }),
  pause: (paused: boolean) => callCommand<boolean>('computer_pause', { paused }),
  stop: () => callCommand<boolean>('computer_stop'),
  state: <T = unknown>() => callCommand<T>('computer_state'),
  thumb: (conversationId: string, shotId: string) => callCommand<string>('computer_thumb', { conversationId, shotId }),
  release: () => callCommand<null>('computer_release'),
  forgetApproval: () => callCommand<null>('computer_forget_approval'),
  showMain: () => callCommand<null>('computer_show_main'),
};
