import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Many tests drive the real native host; on a loaded machine 5 s is not enough.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
