// The activity log: what the user, the system, plugins and Claude did.

import { callCommand } from '../lib/bridge';

export type ActionActor = 'user' | 'system' | 'plugin' | 'claude';
export type ActionOutcome = 'ok' | 'failed' | 'partial' | 'cancelled' | 'denied';

/** One entry of the activity log. */
export interface ActionLogEntry {
  id: number;
  ts: number;
  actor: ActionActor;
  action: string;
  detail: string;
  outcome: ActionOutcome;
  conversationId: string | null;
  thumb: string | null;
}

export const activityCommands = {
  actionLog: (limit = 200) => callCommand<ActionLogEntry[]>('action_log', { limit }),
  actionLogClear: () => callCommand<null>('action_log_clear'),
};
