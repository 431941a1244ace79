// What the control bar shows: its view of the running task, how the task's
// events change it, and the texts made from it.

import type { ComputerEvent, ComputerStatus, ComputerTaskState, PendingApproval, RiskCategory } from '../api/computer';

export interface BarView {
  state: ComputerTaskState;
  step: number;
  note: string | null;
  /** The summary of the step being carried out. */
  current: string | null;
  approval: PendingApproval | null;
}

/** Where the bar starts inside the program, before `computer_state` answers. */
export const STARTING_VIEW: BarView = { state: 'starting', step: 0, note: null, current: null, approval: null };

export const BAR_TITLE = 'Claude is using your computer';

export const STATE_LABELS: Record<ComputerTaskState, string> = {
  idle: 'Ready',
  starting: 'Connecting to your desktop…',
  running: 'Working',
  paused: 'Paused',
  waiting: 'Needs your OK',
  finished: 'Done',
  stopped: 'Stopped',
  failed: 'Stopped with a problem',
};

export const RISK_BADGES: Record<RiskCategory, string> = {
  observe: 'Look',
  interact: 'Mouse / keyboard',
  consequential: 'Needs extra care',
};

export const barTexts = {
  showMain: 'Show QuibOS',
  pause: 'Pause',
  resume: 'Resume',
  stop: 'Stop',
  wantsTo: 'Claude wants to:',
  thumbAlt: 'Where Claude will act',
  allow: 'Allow',
  allowTask: 'Allow for this task',
  deny: "Don't allow",
};

/** How long the approval buttons stay disabled after a new request appears. */
export const APPROVAL_LOCK_MS = 600;

/** The view with what `computer_state` answered. */
export function fromStatus(status: ComputerStatus): BarView {
  return { state: status.state, step: status.step, note: status.note, current: status.current, approval: status.approval };
}

/** The view after one event of the task; the same object when the event changes nothing. */
export function applyEvent(view: BarView, event: ComputerEvent): BarView {
  switch (event.type) {
    case 'state':
      return { ...view, state: event.state, step: event.step, note: event.note };
    case 'step':
      return event.status === 'running' || event.status === 'waiting' ? { ...view, current: event.summary } : view;
    case 'approval':
      return { ...view, approval: event.approval };
    case 'approvalDone':
      return view.approval && view.approval.requestId === event.requestId ? { ...view, approval: null } : view;
    default:
      return view;
  }
}

/** "Claude is using your computer", with " · step {}" once a step was taken. */
export function titleText(step: number): string {
  return step > 0 ? `${BAR_TITLE} · step ${step}` : BAR_TITLE;
}

/** The line under the title: the note; else the state's label, with the current step after " · ". */
export function statusLine(view: BarView): string {
  if (view.note) return view.note;
  const label = STATE_LABELS[view.state] ?? view.state;
  return view.current ? `${label} · ${view.current}` : label;
}

/** A small picture of a desktop with a dialog, for the demonstration's approval. */
const DEMO_THUMB =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="270" height="170" viewBox="0 0 270 170">' +
      '<rect width="270" height="170" fill="#1d1b26"/><rect x="20" y="18" width="230" height="134" rx="8" fill="#2c2a38"/>' +
      '<rect x="20" y="18" width="230" height="22" rx="8" fill="#3a3748"/><rect x="150" y="118" width="84" height="22" rx="5" fill="#8b5cf6"/>' +
      '<circle cx="192" cy="129" r="16" fill="none" stroke="#f59e0b" stroke-width="3"/></svg>',
  );

/** The fixed states the page shows outside the program, by the address parameter "demo". */
export function demoView(demo: string | null): BarView {
  const base: BarView = { state: 'running', step: 3, note: null, current: 'Open the Downloads folder in Files', approval: null };
  switch (demo) {
    case 'paused':
      return { ...base, state: 'paused', note: 'Paused by you.' };
    case 'approval':
      return {
        ...base,
        state: 'waiting',
        step: 4,
        current: 'Click “Save” in the dialog',
        approval: {
          requestId: 'demo-approval',
          stepId: 'toolu_demo4',
          tool: 'left_click',
          summary: 'Click “Save” in the dialog',
          category: 'interact',
          warning: null,
          thumb: DEMO_THUMB,
          canTrustTask: true,
        },
      };
    case 'risky':
      return {
        ...base,
        state: 'waiting',
        step: 5,
        current: 'Run a command: rm -r ~/Downloads/old-reports',
        approval: {
          requestId: 'demo-risky',
          stepId: 'toolu_demo5',
          tool: 'run_command',
          summary: 'Run a command: rm -r ~/Downloads/old-reports',
          category: 'consequential',
          warning: 'This command deletes files. They will not go to the Trash.',
          thumb: null,
          canTrustTask: false,
        },
      };
    default:
      return base;
  }
}
