// Computer mode of the Claude window: the records of a computer task as the
// core sends them, the wording of its panel, and what the rows of stored
// computer steps say (their status, their label and the screenshots they
// hold).

import { STATUS_LABELS, type ToolStatus } from './rows';
import type { ChatEvent, ChatMessage, ContentBlock, Conversation, ErrorInfo } from './types';

export { STATUS_LABELS };

export type TaskState = 'idle' | 'starting' | 'running' | 'paused' | 'waiting' | 'finished' | 'stopped' | 'failed';
export type RiskClass = 'observe' | 'interact' | 'consequential';

/** A step waiting for the user's OK. */
export interface PendingApproval {
  requestId: string;
  stepId: string;
  tool: string;
  summary: string;
  category: RiskClass | string;
  warning: string | null;
  /** A JPEG data address of where Claude will act. */
  thumb: string | null;
  canTrustTask: boolean;
}

/** One step of the running task, as its last `step` event left it. */
export interface ComputerStep {
  id: string;
  tool: string;
  summary: string;
  category: string;
  status: ToolStatus;
  detail: string | null;
  thumb: string | null;
}

/** The running task as the window follows it. */
export interface ComputerTask {
  conversationId: string;
  state: TaskState;
  step: number;
  note: string | null;
  approval: PendingApproval | null;
}

export type ComputerEvent =
  | { type: 'chat'; event: ChatEvent }
  | { type: 'message'; message: ChatMessage }
  | ({ type: 'step' } & ComputerStep)
  | { type: 'approval'; approval: PendingApproval }
  | { type: 'approvalDone'; requestId: string }
  | { type: 'state'; state: TaskState; step: number; note: string | null };

/** The answer of `computer_run`. */
export interface ComputerRunResult {
  conversation: Conversation;
  error: ErrorInfo | null;
  costUsd: number | null;
  stopped: boolean;
  steps: number;
}

/** One line of the capability report. */
export interface CapabilityItem {
  id: string;
  label: string;
  available: boolean;
  via: string;
  note: string | null;
}

/** What this desktop allows Computer mode to do (`computer_report`). */
export interface ComputerReport {
  supported: boolean;
  session: { kind: string; desktop: string | null; xDisplay: string | null };
  backend: string;
  backendLabel: string;
  items: CapabilityItem[];
  notes: string[];
}

export const computerTexts = {
  computerModeTip: 'Claude sees your screen and uses the mouse and keyboard, with your approval.',
  placeholder: 'Tell Claude what to do on your computer…',
  checking: 'Checking what this desktop allows…',
  supported:
    'Claude will see your screen and ask before it clicks or types. Stop it any time from the bar at the top of the screen.',
  unsupported: "Computer mode isn't available here. ",
  details: 'Details',
  emptyTitle: 'What should I do?',
  emptyLine: 'Computer mode · Claude works on your screen, step by step, with your approval',
  panelTitle: 'Claude is using your computer · ',
  pause: 'Pause',
  resume: 'Resume',
  stop: 'Stop',
  whereClaudeActs: 'Where Claude will act',
  wantsTo: 'Claude wants to:',
  allow: 'Allow',
  allowTask: 'Allow for this task',
  allowTaskTip: "Clicks and typing for the rest of this task won't ask again. Commands and risky actions still will.",
  denyReason: 'Optional: tell Claude why not',
  deny: "Don't allow",
  whatClaudeSaw: 'What Claude saw',
  result: 'Result',
  // Notifications.
  reportFailed: "Couldn't check what this desktop allows",
  attachmentsRefused: 'Attachments go in Chat mode',
  attachmentsRefusedBody: "In Computer mode Claude works with what's on your screen. Switch to Chat to send files.",
  taskFailed: 'Claude stopped working on the computer',
  taskPaused: 'Claude paused the task',
  startFailed: "Couldn't start Computer mode",
  pauseFailed: "Couldn't pause",
  answerFailed: "Couldn't send your answer",
} as const;

/** The panel's word for each state of the task. */
export const STATE_LABELS: Record<TaskState, string> = {
  idle: 'Idle',
  starting: 'Connecting to your desktop…',
  running: 'Working',
  paused: 'Paused',
  waiting: 'Waiting for your OK',
  finished: 'Finished',
  stopped: 'Stopped',
  failed: "Couldn't continue",
};

/** The approval card's badge for each risk class. */
export const RISK_BADGES: Record<string, string> = {
  observe: 'Look',
  interact: 'Use mouse or keyboard',
  consequential: 'Needs extra care',
};

/** The cards of an empty chat in Computer mode. */
export const COMPUTER_SUGGESTIONS: readonly { title: string; prompt: string }[] = [
  {
    title: 'Find a file for me',
    prompt: 'Open the file manager and find the most recently downloaded PDF, then tell me its name and size.',
  },
  { title: 'Look something up', prompt: 'Open the web browser and look up ' },
  {
    title: 'Walk me through a setting',
    prompt: "Show me where to change the screen brightness in this computer's settings. Don't change anything.",
  },
  { title: 'Write a note', prompt: 'Open a text editor and write a short to-do list for today: ' },
];

/** The panel's first line: "Claude is using your computer · Working · step 3". */
export function panelLine(task: Pick<ComputerTask, 'state' | 'step'>): string {
  const state = STATE_LABELS[task.state] ?? task.state;
  return `${computerTexts.panelTitle}${state}${task.step >= 1 ? ` · step ${task.step}` : ''}`;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** Half away from zero, as the core rounds Claude's points. */
const round = (value: number): number => Math.sign(value) * Math.round(Math.abs(value));

/** "(x, y)" from an input member holding two numbers first, else null. */
function point(input: Record<string, unknown>, key: string): string | null {
  const value = input[key];
  if (!Array.isArray(value) || value.length < 2) return null;
  const [x, y] = value;
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return `(${round(x)}, ${round(y)})`;
}

const at = (input: Record<string, unknown>): string => {
  const shown = point(input, 'coordinate');
  return shown === null ? '' : ` at ${shown}`;
};

const holding = (input: Record<string, unknown>): string => (text(input.text) !== '' ? ` holding ${text(input.text)}` : '');

/** A number in its shortest form: 1, 2.5. */
const seconds = (value: unknown): string => String(typeof value === 'number' && Number.isFinite(value) ? value : 1);

/** Line breaks shown as "⏎", cut to `limit` characters plus "…". */
export function shorten(value: string, limit: number): string {
  const chars = [...value.replace(/\r?\n/g, '⏎')];
  return chars.length > limit ? `${chars.slice(0, limit).join('')}…` : chars.join('');
}

const CLICKS: Record<string, string> = {
  left_click: 'Click',
  right_click: 'Right-click',
  middle_click: 'Middle-click',
  double_click: 'Double-click',
  triple_click: 'Triple-click',
};

/** What a computer step does, worded from its action and input (when no summary of the step is at hand). */
export function actionLabel(action: string, given: unknown): string {
  const input = isObject(given) ? given : {};
  const click = CLICKS[action];
  if (click !== undefined) return `${click}${at(input)}${holding(input)}`;
  switch (action) {
    case 'screenshot':
      return 'Look at the screen';
    case 'zoom':
      return 'Zoom in on part of the screen';
    case 'cursor_position':
      return 'Check where the pointer is';
    case 'wait':
      return `Wait ${seconds(input.duration)} s`;
    case 'list_windows':
      return 'List the open windows';
    case 'read_ui':
      return 'Read the buttons and fields of the active window';
    case 'left_click_drag': {
      const from = point(input, 'start_coordinate');
      const to = point(input, 'coordinate');
      return `Drag${from === null ? '' : ` from ${from}`}${to === null ? '' : ` to ${to}`}${holding(input)}`;
    }
    case 'mouse_move':
      return `Move the pointer${at(input)}`;
    case 'left_mouse_down':
      return 'Press and hold the left button';
    case 'left_mouse_up':
      return 'Release the left button';
    case 'scroll': {
      const direction = typeof input.scroll_direction === 'string' ? input.scroll_direction : 'down';
      const amount = Number.isInteger(input.scroll_amount) ? String(input.scroll_amount) : '3';
      return `Scroll ${direction} ${amount}×${at(input)}${holding(input)}`;
    }
    case 'type':
      return `Type “${shorten(text(input.text), 70)}”`;
    case 'key': {
      const repeat = input.repeat;
      const times = typeof repeat === 'number' && Number.isInteger(repeat) && repeat > 1 ? ` ×${repeat}` : '';
      return `Press ${text(input.text)}${times}`;
    }
    case 'hold_key':
      return `Hold ${text(input.text)} for ${seconds(input.duration)} s`;
    case 'focus_window':
      return `Switch to window ${text(input.window_id)}`;
    case 'open_application':
      return `Open “${text(input.name)}”`;
    case 'run_command':
      return 'Run a command';
    default:
      return `Unknown action “${action}”`;
  }
}

/** A stored computer step as its row shows it. */
export interface ComputerRow {
  id: string;
  status: ToolStatus;
  label: string;
  /** The command of a `run_command` step, shown under the row. */
  command: string | null;
  /** The result's text, unless it is just "OK". */
  result: string | null;
  /** Stored screenshots of the result, by shot id. */
  shotIds: string[];
  /** The step's own picture (a data address), when no screenshot is stored. */
  thumb: string | null;
}

/** The text blocks of a computer step's result, joined; a plain text result as it is. */
function stepResultText(result: ContentBlock): string {
  const content = result.content;
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  const said: string[] = [];
  for (const block of content as unknown[]) if (isObject(block) && block.type === 'text') said.push(text(block.text));
  return said.join('\n');
}

function storedStatus(result: ContentBlock | null, complete: boolean): ToolStatus {
  if (!complete || !result) return 'pending';
  if (result.is_error !== true) return 'done';
  const said = stepResultText(result);
  if (said.startsWith('The user declined')) return 'denied';
  if (said.startsWith('Not executed')) return 'skipped';
  return 'failed';
}

/** The tool results of a conversation's messages by tool_use id, worked out once per list. */
const resultIndexes = new WeakMap<readonly ChatMessage[], Map<string, ContentBlock>>();

function storedResult(messages: readonly ChatMessage[], id: string): ContentBlock | null {
  let index = resultIndexes.get(messages);
  if (!index) {
    index = new Map();
    for (const message of messages) {
      for (const block of message.content) {
        if (!isObject(block) || block.type !== 'tool_result' || typeof block.tool_use_id !== 'string') continue;
        // The first result of an id counts, as a search from the start finds it.
        if (!index.has(block.tool_use_id)) index.set(block.tool_use_id, block);
      }
    }
    resultIndexes.set(messages, index);
  }
  return index.get(id) ?? null;
}

/**
 * A "tool_use" block with a toolset: its status from the running task's
 * step of that id, else from the stored result; its label from the step's
 * summary, else from the action.
 */
export function computerRow(
  block: ContentBlock,
  message: ChatMessage,
  messages: readonly ChatMessage[],
  steps: Readonly<Record<string, ComputerStep>>,
): ComputerRow {
  const id = text(block.id);
  const action = text(block.name);
  const step = Object.prototype.hasOwnProperty.call(steps, id) ? steps[id] : undefined;
  const result = id === '' ? null : storedResult(messages, id);
  const said = result ? stepResultText(result) : '';
  const shotIds =
    result && Array.isArray(result.content)
      ? result.content.filter((part) => isObject(part) && part.type === 'quibos_screenshot' && typeof part.id === 'string').map((part) => String((part as { id: string }).id))
      : [];
  const input = isObject(block.input) ? block.input : {};
  return {
    id,
    status: step?.status ?? storedStatus(result, message.complete),
    label: step && step.summary !== '' ? step.summary : actionLabel(action, input),
    command: action === 'run_command' ? text(input.command) : null,
    result: result && said !== '' && said !== 'OK' ? said : null,
    shotIds,
    thumb: shotIds.length === 0 ? (step?.thumb ?? null) : null,
  };
}
