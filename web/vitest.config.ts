import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Files that test a sanitiser or a parser say `@vitest-environment jsdom` (DOMPurify does not
    // work under happy-dom); they get Node's Blob there.
    setupFiles: ['test-support/jsdom-globals.ts', 'test-support/ui-dictionaries.ts', 'test-support/yaml.ts'],
    // Many tests drive the real native host; on a loaded machine 5 s is not enough.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
