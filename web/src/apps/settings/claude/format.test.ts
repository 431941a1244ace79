import { describe, expect, it } from 'vitest';
import { formatCost, formatTokens } from './format';

describe('usage figures', () => {
  it.each([
    [0, '$0.00'],
    [0.0001, '<$0.01'],
    [0.00999, '<$0.01'],
    [0.01, '$0.01'],
    [1.254, '$1.25'],
    [31.5, '$31.50'],
  ])('cost %s reads %s', (usd, text) => {
    expect(formatCost(usd)).toBe(text);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1_000, '1.0K'],
    [1_250, '1.3K'],
    [200_000, '200.0K'],
    [1_000_000, '1.0M'],
    [2_560_000, '2.6M'],
  ])('%s tokens read %s', (count, text) => {
    expect(formatTokens(count)).toBe(text);
  });
});
