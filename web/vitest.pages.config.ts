import { defineConfig } from 'vitest/config';

// The page tests: the design preview built and served on the loopback
// address, driven in Debian's Chromium through playwright-core.
export default defineConfig({
  test: {
    include: ['tests/pages/**/*.test.ts'],
    environment: 'node',
    globalSetup: ['tests/pages/serve-preview.ts'],
    // Each case drives a real browser; on a busy machine a first page load
    // alone can take most of half a minute.
    testTimeout: 60_000,
    // Six browsers at a time: more only crowd one another on a busy machine.
    maxWorkers: 6,
    hookTimeout: 120_000,
    // A polled check waits for what the page does next; on a busy machine
    // that can take more than the default second.
    expect: { poll: { timeout: 10_000 } },
  },
});
