// How the Claude settings page writes costs and token counts.

/** "<$0.01" for a cost above nothing but under a cent, else dollars with two decimals. */
export function formatCost(usd: number): string {
  if (usd > 0 && usd < 0.01) return '<$0.01';
  return `$${usd.toFixed(2)}`;
}

/** A token count: "950", from a thousand "1.2K", from a million "1.0M". */
export function formatTokens(count: number): string {
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(1)}M`;
  if (count >= 1_000) return `${(count / 1_000).toFixed(1)}K`;
  return String(count);
}
