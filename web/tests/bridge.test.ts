import { describe, expect, it } from 'vitest';
import { errorText } from '../src/lib/bridge';

describe('errorText', () => {
  it.each([
    [new Error('Command files_lis not found'), 'Command files_lis not found'],
    ['plain text', 'plain text'],
    [42, '42'],
  ])('%s', (input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});
