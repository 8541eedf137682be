import { defineConfig } from 'vitest/config';

// Timing runs (bench/assistant/retrieval.sh), kept out of the test suite.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['src/**/*.bench.ts'],
    testTimeout: 900_000,
    hookTimeout: 900_000,
  },
});
