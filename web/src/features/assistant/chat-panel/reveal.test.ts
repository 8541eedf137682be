import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REVEAL_FINISH_STEP, REVEAL_STEP, revealInto } from './reveal';
import { useChatStore } from './store';

// Frames run only when the test says so.
let frames: Array<FrameRequestCallback> = [];
const runFrame = () => {
  const due = frames;
  frames = [];
  for (const f of due) f(performance.now());
};
const shown = () => useChatStore.getState().messages.find((m) => m.id === 'a')?.content;

beforeEach(() => {
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => (frames = []));
  useChatStore.getState().replaceMessages([{ id: 'a', role: 'assistant', content: '', isStreaming: true }]);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the streaming reveal', () => {
  it('follows the text a few characters a frame, faster once it ended', async () => {
    const reveal = revealInto('a');
    const text = 'x'.repeat(100);
    for (const c of text) reveal.push(c, false);
    expect(shown()).toBe('');
    runFrame();
    runFrame();
    expect(shown()).toBe('x'.repeat(2 * REVEAL_STEP));
    expect(reveal.length).toBe(100);
    let done = false;
    const finished = reveal.finish().then(() => (done = true));
    runFrame();
    expect(shown()).toBe('x'.repeat(2 * REVEAL_STEP + REVEAL_FINISH_STEP));
    for (let i = 0; i < 10; i++) runFrame();
    await finished;
    expect(done && shown()).toBe(text);
    expect(frames).toHaveLength(0);
  });

  it('never splits a character in two, and starts a later step in a new paragraph', () => {
    const reveal = revealInto('a');
    reveal.push('ab😀', false);
    runFrame();
    expect(shown()).toBe('ab😀');
    reveal.push('Next step.', true);
    reveal.flush();
    expect(shown()).toBe('ab😀\n\nNext step.');
    reveal.push(' more', true);
    reveal.flush();
    expect(shown()).toBe('ab😀\n\nNext step. more');
  });

  it('shows everything at once on a hidden page, so a turn never waits for frames', async () => {
    const reveal = revealInto('a');
    reveal.push('y'.repeat(50), false);
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    expect(shown()).toBe('y'.repeat(50));
    reveal.push('z', false);
    await reveal.finish();
    expect(shown()).toBe(`${'y'.repeat(50)}z`);
  });

  it('replaces a step\'s streamed text with its canonical text, leaving earlier steps alone', async () => {
    const reveal = revealInto('a');
    const first = reveal.span(true);
    first.append('Looking it up.');
    const second = reveal.span(true);
    second.append('The answr is 4');
    runFrame();
    runFrame();
    second.replace('The answer is 42.');
    reveal.flush();
    expect(shown()).toBe('Looking it up.\n\nThe answer is 42.');
    // A canonical text that arrives before any streamed text simply is the step's text.
    const third = reveal.span(true);
    third.replace('Done.');
    const finished = reveal.finish();
    for (let i = 0; i < 5; i++) runFrame();
    await finished;
    expect(shown()).toBe('Looking it up.\n\nThe answer is 42.\n\nDone.');
  });
});
