// The editor's checks in their order, and the copy a new theme starts from.

import { describe, expect, it } from 'vitest';
import type { Theme } from '../../../api/themes';
import { defaultTheme } from '../../../shell/theme/engine';
import { pageTheme, themeCopy } from './appearance';
import { problemTexts as p, themeProblems } from './theme-editor';

const theme = (fields: Partial<Theme>): Theme => ({ ...defaultTheme, id: '', builtin: false, ...fields });

describe('themeProblems', () => {
  it.each<[string, Partial<Theme>, string[]]>([
    ['Midnight passes', {}, []],
    ['colours are read leniently', { background: ' 060509 ', text: '#E4E2EE' }, []],
    ['a blank name', { name: ' \t' }, [p.name]],
    ['every unreadable colour, in order', { background: 'navy', text: '#fff', accent: '' }, [p.background, p.text, p.accent]],
    ['no contrast or style check without both colours', { background: 'x', text: '#060509' }, [p.background]],
    [
      'too little contrast, with the ratio to one decimal',
      { background: '#000000', text: '#555555' },
      ['Text and background need more contrast (now 2.8:1, at least 7:1) so everything stays readable.'],
    ],
    ['a dark theme on a light background', { background: '#ffffff', text: '#000000', accent: '#8b5cf6' }, [p.dark]],
    ['a light theme on a dark background', { mode: 'light' }, [p.light]],
    ['equal colours fail contrast and style', { background: '#777777', text: '#777777', accent: '#000000' }, [
      'Text and background need more contrast (now 1.0:1, at least 7:1) so everything stays readable.',
      p.dark,
    ]],
    ['an accent too close to the background is the only problem left', { accent: '#101010' }, [p.accentClose]],
  ])('%s', (_name, fields, problems) => {
    expect(themeProblems(theme(fields))).toEqual(problems);
  });
});

describe('a new theme', () => {
  it('copies a built-in as “(mine)” and a user theme as “copy”, without id', () => {
    expect(themeCopy(defaultTheme)).toEqual({ ...defaultTheme, id: '', builtin: false, name: 'Midnight (mine)' });
    expect(themeCopy(theme({ id: 'sea', name: 'Sea' }))).toMatchObject({ id: '', builtin: false, name: 'Sea copy' });
  });

  it('starts from the theme the setting names, else the first listed, else nothing', () => {
    const sea = theme({ id: 'sea', name: 'Sea' });
    expect(pageTheme([defaultTheme, sea], 'sea')).toBe(sea);
    expect(pageTheme([sea, defaultTheme], 'gone')).toBe(sea);
    expect(pageTheme([], 'midnight')).toBeNull();
  });
});
