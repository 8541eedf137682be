// The generation preview's slot cards follow the deck text: the streamed content, and a
// later change of the store's text (the director refining during the preview).
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { usePrismStore } from '../state';
import { defaultOptions } from '../home/PrismHome';
import { GeneratePreview, slotsWithTitles } from './GeneratePreview';
import type { PrismFrame } from './task-service';

const run = vi.hoisted(() => ({ onFrame: null as null | ((f: PrismFrame) => void) }));
vi.mock('./wizard', async (load) => ({
  ...(await load<typeof import('./wizard')>()),
  startWizardGeneration: vi.fn(async (_o: unknown, _c: unknown, cb: { onFrame(f: PrismFrame): void }) => {
    run.onFrame = cb.onFrame;
  }),
}));
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const deck = (...titles: string[]) => `---\ntitle: "T"\n---\n\n${titles.map((t) => `# ${t}\n\nbody`).join('\n\n---\n\n')}\n`;

describe('slot titles', () => {
  it.each([
    ['new titles replace old ones', deck('A2', 'B2'), ['A2', 'B2', undefined]],
    ['a slide gone leaves its slot as it was', deck('A2'), ['A2', 'B', undefined]],
    ['the same titles keep the same list', deck('A', 'B'), null],
  ])('%s', (_name, text, want) => {
    const slots = [{ index: 0, status: 'complete' as const, hasImage: false, title: 'A' }, { index: 1, status: 'writing' as const, hasImage: false, title: 'B' }, { index: 2, status: 'waiting' as const, hasImage: false }];
    const got = slotsWithTitles(slots, text);
    if (want === null) expect(got).toBe(slots);
    else expect(got.map((s) => s.title)).toEqual(want);
  });

  it('follow a director change of the deck text in the running preview', async () => {
    usePrismStore.setState({
      view: 'generating',
      generateConfig: { ...defaultOptions('ai_prompt'), description: 'Tides' },
      generateSlots: [0, 1].map((index) => ({ index, status: 'waiting' as const, hasImage: false })),
    });
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<GeneratePreview />));
    expect(run.onFrame).toBeTruthy();
    await act(async () => run.onFrame!({ type: 'content', md: deck('Moon', 'Sea') }));
    const titles = () => [...host.querySelectorAll('[data-slot]')].map((e) => e.getAttribute('data-title'));
    expect(titles()).toEqual(['Moon', 'Sea']);
    await act(async () => usePrismStore.getState().setScriptContent(deck('Moon and tides', 'Sea')));
    expect(usePrismStore.getState().generateSlots.map((s) => s.title)).toEqual(['Moon and tides', 'Sea']);
    expect(titles()).toEqual(['Moon and tides', 'Sea']);
    await act(async () => root.unmount());
    host.remove();
    usePrismStore.setState({ view: 'home', generateConfig: null, generateSlots: [] });
  });
});
