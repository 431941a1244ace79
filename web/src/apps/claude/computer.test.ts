// What the rows of stored computer steps say: the label of every action,
// the status from the task's step or the stored result, and the pictures.

import { describe, expect, it } from 'vitest';
import { actionLabel, computerRow, panelLine, type ComputerStep } from './computer';
import type { ChatMessage, ContentBlock } from './types';

describe('the label of an action', () => {
  const long = `${'a'.repeat(60)}\nline two is here`;
  it.each<[string, unknown, string]>([
    ['screenshot', {}, 'Look at the screen'],
    ['zoom', { region: [0, 0, 10, 10] }, 'Zoom in on part of the screen'],
    ['cursor_position', {}, 'Check where the pointer is'],
    ['wait', {}, 'Wait 1 s'],
    ['wait', { duration: 2.5 }, 'Wait 2.5 s'],
    ['list_windows', {}, 'List the open windows'],
    ['read_ui', { max_items: 50 }, 'Read the buttons and fields of the active window'],
    ['left_click', { coordinate: [10.5, -3.5] }, 'Click at (11, -4)'],
    ['right_click', { coordinate: [1, 2], text: 'shift' }, 'Right-click at (1, 2) holding shift'],
    ['middle_click', {}, 'Middle-click'],
    ['double_click', { coordinate: [5, 'x'] }, 'Double-click'],
    ['triple_click', { coordinate: [7, 8] }, 'Triple-click at (7, 8)'],
    ['left_click_drag', { start_coordinate: [1, 2], coordinate: [3, 4], text: 'ctrl' }, 'Drag from (1, 2) to (3, 4) holding ctrl'],
    ['left_click_drag', { coordinate: [3, 4] }, 'Drag to (3, 4)'],
    ['mouse_move', { coordinate: [640, 400] }, 'Move the pointer at (640, 400)'],
    ['left_mouse_down', {}, 'Press and hold the left button'],
    ['left_mouse_up', {}, 'Release the left button'],
    ['scroll', {}, 'Scroll down 3×'],
    ['scroll', { scroll_direction: 'up', scroll_amount: 5, coordinate: [9, 9], text: 'alt' }, 'Scroll up 5× at (9, 9) holding alt'],
    ['scroll', { scroll_amount: 2.5 }, 'Scroll down 3×'],
    ['type', { text: 'hello\nworld' }, 'Type “hello⏎world”'],
    ['type', { text: long }, `Type “${'a'.repeat(60)}⏎line two …”`],
    ['type', { text: 'x'.repeat(70) }, `Type “${'x'.repeat(70)}”`],
    ['key', { text: 'ctrl+c', repeat: 3 }, 'Press ctrl+c ×3'],
    ['key', { text: 'Return', repeat: 1 }, 'Press Return'],
    ['hold_key', { text: 'shift', duration: 2 }, 'Hold shift for 2 s'],
    ['focus_window', { window_id: '0x1a00003' }, 'Switch to window 0x1a00003'],
    ['open_application', { name: 'Text Editor' }, 'Open “Text Editor”'],
    ['run_command', { command: 'ls -l', reason: 'look' }, 'Run a command'],
    ['frobnicate', {}, 'Unknown action “frobnicate”'],
    ['screenshot', 'not an object', 'Look at the screen'],
  ])('%s %j', (action, input, label) => {
    expect(actionLabel(action, input)).toBe(label);
  });
});

const message = (id: number, role: string, content: ContentBlock[], complete = true): ChatMessage => ({
  id,
  conversationId: 'c1',
  role,
  content,
  model: null,
  stopReason: null,
  stopDetails: null,
  usage: null,
  complete,
  error: null,
  createdAt: 1,
});

const call = (id: string, name: string, input: Record<string, unknown> = {}): ContentBlock => ({
  type: 'tool_use',
  id,
  name,
  input: input as ContentBlock['input'],
  toolset_name: 'computer',
});

const result = (id: string, content: ContentBlock['content'], error = false): ContentBlock => ({
  type: 'tool_result',
  tool_use_id: id,
  content,
  ...(error ? { is_error: true } : {}),
  toolset_name: 'computer',
});

describe('a stored computer step', () => {
  const reply = message(2, 'assistant', [
    call('s1', 'left_click', { coordinate: [10, 20] }),
    call('s2', 'type', { text: 'rm -rf ~' }),
    call('s3', 'key', { text: 'ctrl+s' }),
    call('s4', 'screenshot'),
    call('s5', 'run_command', { command: 'df -h', reason: 'space' }),
    call('s6', 'wait'),
  ]);
  const answers = message(3, 'user', [
    result('s1', [{ type: 'text', text: 'OK' }, { type: 'quibos_screenshot', id: 'shot-1' }]),
    result('s2', 'The user declined this action (they said: no).', true),
    result('s3', 'Not executed: an earlier computer action in this turn failed.', true),
    result('s4', [{ type: 'quibos_screenshot', id: 'shot-2' }, { type: 'quibos_screenshot', id: 'shot-3' }]),
    result('s5', 'Exit status 1: df: no such file', true),
  ]);
  const messages = [message(1, 'user', [{ type: 'text', text: 'Do it' }]), reply, answers];

  it.each<[string, string, string, string | null, string[]]>([
    ['s1', 'done', 'Click at (10, 20)', null, ['shot-1']],
    ['s2', 'denied', 'Type “rm -rf ~”', 'The user declined this action (they said: no).', []],
    ['s3', 'skipped', 'Press ctrl+s', 'Not executed: an earlier computer action in this turn failed.', []],
    ['s4', 'done', 'Look at the screen', null, ['shot-2', 'shot-3']],
    ['s5', 'failed', 'Run a command', 'Exit status 1: df: no such file', []],
    ['s6', 'pending', 'Wait 1 s', null, []],
  ])('%s is %s: %s', (id, status, label, said, shots) => {
    const block = reply.content.find((candidate) => candidate.id === id)!;
    const row = computerRow(block, reply, messages, {});
    expect(row).toMatchObject({ id, status, label, result: said, shotIds: shots });
  });

  it('shows the command of run_command under the row', () => {
    expect(computerRow(reply.content[4]!, reply, messages, {}).command).toBe('df -h');
    expect(computerRow(reply.content[0]!, reply, messages, {}).command).toBeNull();
  });

  it('is pending while its message is incomplete, whatever is stored', () => {
    const partial = { ...reply, complete: false };
    expect(computerRow(reply.content[0]!, partial, messages, {}).status).toBe('pending');
  });

  it("takes the running task's step first: its status, summary and picture", () => {
    const step: ComputerStep = {
      id: 's6',
      tool: 'wait',
      summary: 'Wait 1 s (from the core)',
      category: 'observe',
      status: 'running',
      detail: null,
      thumb: 'data:image/jpeg;base64,AAAA',
    };
    const row = computerRow(reply.content[5]!, reply, messages, { s6: step });
    expect(row).toMatchObject({ status: 'running', label: 'Wait 1 s (from the core)', thumb: 'data:image/jpeg;base64,AAAA' });
    // A stored screenshot takes the place of the step's picture.
    const shown = computerRow(reply.content[0]!, reply, messages, { s1: { ...step, id: 's1', status: 'done' } });
    expect(shown).toMatchObject({ shotIds: ['shot-1'], thumb: null });
  });
});

describe('the panel line', () => {
  it.each<[Parameters<typeof panelLine>[0], string]>([
    [{ state: 'starting', step: 0 }, 'Claude is using your computer · Connecting to your desktop…'],
    [{ state: 'waiting', step: 2 }, 'Claude is using your computer · Waiting for your OK · step 2'],
    [{ state: 'failed', step: 7 }, "Claude is using your computer · Couldn't continue · step 7"],
    [{ state: 'finished', step: 1 }, 'Claude is using your computer · Finished · step 1'],
  ])('%j', (task, line) => {
    expect(panelLine(task)).toBe(line);
  });
});
