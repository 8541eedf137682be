import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { AI_PANEL, EDITOR_MIN, SIDEBAR, fitWorkspace } from './Workspace';

const both = { sidebarOpen: true, sidebarWidth: SIDEBAR.initial, aiOpen: true, aiWidth: AI_PANEL.initial };

describe('fitting the panels to the window', () => {
  it.each<[number, typeof both, { sidebar: number | null; ai: number | null }]>([
    [1400, both, { sidebar: 320, ai: 480 }],
    [1280, both, { sidebar: 320, ai: 480 }],
    [1200, both, { sidebar: 320, ai: 400 }], // the assistant gives way first
    [1000, both, { sidebar: 240, ai: 280 }], // then the sidebar, both down to their minimums
    [900, both, { sidebar: 320, ai: null }], // then the assistant closes and the sidebar takes its width back
    [900, { ...both, sidebarOpen: false }, { sidebar: null, ai: 420 }],
    [900, { ...both, aiOpen: false, sidebarWidth: 700 }, { sidebar: 420, ai: null }],
  ])('at %i px', (total, wishes, fitted) => {
    expect(fitWorkspace(total, wishes)).toEqual(fitted);
  });

  it('keeps the editor usable at every size from the minimum window up', () => {
    fc.assert(fc.property(
      fc.integer({ min: 900, max: 3000 }), fc.boolean(), fc.integer({ min: SIDEBAR.min, max: SIDEBAR.max }),
      fc.boolean(), fc.integer({ min: AI_PANEL.min, max: AI_PANEL.max }),
      (total, sidebarOpen, sidebarWidth, aiOpen, aiWidth) => {
        const f = fitWorkspace(total, { sidebarOpen, sidebarWidth, aiOpen, aiWidth });
        expect(total - (f.sidebar ?? 0) - (f.ai ?? 0)).toBeGreaterThanOrEqual(EDITOR_MIN);
        if (f.sidebar !== null) expect(f.sidebar).toBeGreaterThanOrEqual(SIDEBAR.min);
        if (f.sidebar !== null) expect(f.sidebar).toBeLessThanOrEqual(sidebarWidth);
        if (f.ai !== null) expect(f.ai).toBeGreaterThanOrEqual(AI_PANEL.min);
        expect(f.sidebar !== null).toBe(sidebarOpen);
        if (!aiOpen) expect(f.ai).toBeNull();
      },
    ));
  });
});
