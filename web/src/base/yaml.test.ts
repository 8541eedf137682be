import { describe, expect, it, vi } from 'vitest';

describe('the YAML reader loaded apart', () => {
  it('is a loud fault before it is loaded, and one shared module after', async () => {
    vi.resetModules();
    const y = await import('./yaml');
    expect(y.yamlLoaded()).toBe(false);
    expect(() => y.yamlModule()).toThrow(/before it was loaded/);
    await Promise.all([y.loadYaml(), y.loadYaml()]);
    expect(y.yamlLoaded()).toBe(true);
    expect(y.yamlModule().parse('a: [1, 2]')).toEqual({ a: [1, 2] });
  });
});
