import { defineConfig } from 'vitest/config';

// Browser tests: the built ui/dist served on 127.0.0.1, driven through
// playwright-core in Debian's Chromium (/usr/bin/chromium).
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    pool: 'forks',
  },
});
