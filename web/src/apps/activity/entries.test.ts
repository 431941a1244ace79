import { describe, expect, it } from 'vitest';
import type { ActionLogEntry } from '../../api/activity';
import { entryGlyph, entryLabel, filterEntries, outcomeTone, showsDetail } from './entries';

type Shown = Pick<ActionLogEntry, 'actor' | 'action' | 'detail' | 'outcome'>;
const shown = (actor: string, action: string, detail = '', outcome = 'ok') => ({ actor, action, detail, outcome }) as Shown;

describe('activity entries', () => {
  it.each([
    [shown('system', 'session.start', '0.1.0 from /media/QuibOS'), 'QuibOS started', true],
    [shown('user', 'folder.open', '/media/QuibOS'), 'Opened a folder', true],
    [shown('claude', 'computer.task', 'Tidy the desktop'), 'Computer task', true],
    [shown('claude', 'computer.forget', 'all approvals'), 'Forgot screen-control approval', false],
    // Claude's computer steps are labelled by their detail, which then has no line of its own.
    [shown('claude', 'computer.click', 'Clicked “Save”'), 'Clicked “Save”', false],
    [shown('claude', 'computer.click'), 'computer.click', false],
    [shown('claude', 'file.create', 'Notes/plan.md'), 'file.create', false],
    [shown('user', 'file.delete', 'a.txt and 2 more'), 'file.delete', true],
    [shown('user', 'computer.click', 'by hand'), 'computer.click', true],
    [shown('user', 'file.delete'), 'file.delete', false],
  ])('%o is labelled %s (detail line: %s)', (entry, label, detail) => {
    expect(entryLabel(entry)).toBe(label);
    expect(showsDetail(entry)).toBe(detail);
  });

  it.each([
    [shown('claude', 'session.start', '', 'failed'), 'robot'],
    [shown('system', 'session.start'), 'sign-in'],
    [shown('system', 'session.end', '', 'failed'), 'sign-out'],
    [shown('user', 'app.launch', '', 'failed'), 'app'],
    [shown('user', 'settings.reset'), 'settings'],
    [shown('user', 'file.delete', '', 'partial'), 'alert'],
    [shown('plugin', 'plugin.claude'), 'person'],
  ])('%o has the glyph %s: the first rule that matches', (entry, glyph) => {
    expect(entryGlyph(entry)).toBe(glyph);
  });

  it.each([
    ['ok', null],
    ['denied', 'warn'],
    ['stopped', 'warn'],
    ['started', 'accent'],
    ['finished', 'accent'],
    ['finished after 12 steps', 'accent'],
    ['failed', 'bad'],
    ['cancelled', 'bad'],
    ['partial', 'bad'],
    ['Finished', 'bad'],
  ])('the outcome %s has the badge tone %s', (outcome, tone) => {
    expect(outcomeTone(outcome)).toBe(tone);
  });

  it('filters by actor', () => {
    const entry = (id: number, actor: ActionLogEntry['actor']): ActionLogEntry => ({
      id,
      ts: 0,
      actor,
      action: 'file.create',
      detail: '',
      outcome: 'ok',
      conversationId: null,
      thumb: null,
    });
    const entries = [entry(3, 'claude'), entry(2, 'user'), entry(1, 'system')];
    expect(filterEntries(entries, 'all').map((e) => e.id)).toEqual([3, 2, 1]);
    expect(filterEntries(entries, 'user').map((e) => e.id)).toEqual([2]);
    expect(filterEntries([entry(2, 'user')], 'claude')).toEqual([]);
  });
});
