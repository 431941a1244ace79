// Computer use: Claude's tasks on this computer, their approvals, and the
// overlay window's controls.

import { callCommand, callWithEvents } from '../lib/bridge';
import type { EventHandler } from '../lib/host';
import type { TurnOverrides } from './chat';

export type ComputerDecision = 'allow' | 'allowTask' | 'deny' | 'stop';

export type ComputerTaskState = 'idle' | 'starting' | 'running' | 'paused' | 'waiting' | 'finished' | 'stopped' | 'failed';
export type RiskCategory = 'observe' | 'interact' | 'consequential';
export type StepStatus = 'waiting' | 'running' | 'done' | 'failed' | 'denied' | 'skipped';

/** A step that waits for the user's decision. */
export interface PendingApproval {
  requestId: string;
  stepId: string;
  tool: string;
  summary: string;
  category: RiskCategory;
  warning: string | null;
  /** "data:image/jpeg;base64,…" */
  thumb: string | null;
  canTrustTask: boolean;
}

/** What `computer_state` answers. */
export interface ComputerStatus {
  active: boolean;
  conversationId: string | null;
  state: ComputerTaskState;
  step: number;
  current: string | null;
  approval: PendingApproval | null;
  backend: string | null;
  note: string | null;
}

/** One event of a running task: on the channel of `computer_run`, and (all but chat and message) the window event "computer". */
export type ComputerEvent =
  | { type: 'chat'; event: unknown }
  | { type: 'message'; message: unknown }
  | { type: 'step'; id: string; tool: string; summary: string; category: RiskCategory; status: StepStatus; detail: string | null; thumb: string | null }
  | { type: 'approval'; approval: PendingApproval }
  | { type: 'approvalDone'; requestId: string }
  | { type: 'state'; state: ComputerTaskState; step: number; note: string | null };

/** The window event that carries a task's events to the control bar. */
export const COMPUTER_WINDOW_EVENT = 'computer';

export const computerCommands = {
  report: <T = unknown>() => callCommand<T>('computer_report'),
  run: <T = unknown, E = unknown>(conversationId: string, text: string, overrides: TurnOverrides, onEvent: EventHandler<E>) =>
    callWithEvents<T, E>('computer_run', { conversationId, text, overrides }, onEvent),
  decide: (requestId: string, decision: ComputerDecision, reason: string | null = null) =>
    callCommand<boolean>('computer_decide', { requestId, decision, reason }),
  pause: (paused: boolean) => callCommand<boolean>('computer_pause', { paused }),
  stop: () => callCommand<boolean>('computer_stop'),
  state: () => callCommand<ComputerStatus>('computer_state'),
  thumb: (conversationId: string, shotId: string) => callCommand<string>('computer_thumb', { conversationId, shotId }),
  release: () => callCommand<null>('computer_release'),
  forgetApproval: () => callCommand<null>('computer_forget_approval'),
  showMain: () => callCommand<null>('computer_show_main'),
};
