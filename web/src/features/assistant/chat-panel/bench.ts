// Under automation only: the streaming render cost of the chat panel. A conversation
// of `messages` messages is shown with an answer waiting; then `tokens` tokens arrive
// at `rate` per second into it, and the rest of the answer is revealed. The answer
// holds, for each phase, the frame intervals, each frame's own work on the main thread
// and when (epoch ms) the phase ran, so that the caller can put the web process's CPU
// time beside them.
import { revealInto } from './reveal';
import { useChatStore, type PanelMessage } from './store';

const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_benchChat?: unknown; __sarvoketra_benchFrames?: unknown };

const para = (i: number) =>
  `Paragraph ${i} with **bold**, \`code\`, a [link](https://example.org/${i}) and a list:\n\n- one\n- two\n\n| a | b |\n|---|---|\n| ${i} | ${i * 2} |`;

interface Quantiles {
  p50: number;
  p95: number;
  max: number;
  mean: number;
}

interface Phase extends Quantiles {
  frames: number;
  from: number;
  to: number;
  // Each frame's own work on the main thread: from the start of its animation
  // callbacks to the end of its rendering.
  work: Quantiles;
  scripts: Quantiles;
}

function quantiles(values: number[]): Quantiles {
  const sorted = [...values].sort((a, b) => a - b);
  const q = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? 0;
  const mean = sorted.length ? sorted.reduce((a, b) => a + b, 0) / sorted.length : 0;
  return { p50: q(0.5), p95: q(0.95), max: sorted[sorted.length - 1] ?? 0, mean };
}

// The end of a frame's rendering: a window message posted from an animation callback
// runs as the first task after that frame has rendered. (A MessageChannel crosses
// processes in this web view and arrives late.)
const FRAME_END = 'sv-bench:chat-frame-end';

// Frame intervals and each frame's work from now until `until` settles (the first two
// frames are the start's, not the phase's). Work is timed from the frame's time (when
// its animation callbacks began) to the end of its rendering; `scripts` is the part
// until the frame's other animation callbacks (the reveal, React's render) are done.
function recordFrames(until: Promise<unknown>): Promise<Phase> {
  const from = Date.now();
  const gaps: number[] = [];
  const work: number[] = [];
  const scripts = new Map<number, number>();
  const starts: number[] = [];
  let running = true;
  let last = performance.now();
  // Asked for once this frame's callbacks have asked for theirs, so it runs after them next frame.
  const late = (t: number) => {
    scripts.set(t, performance.now() - t);
  };
  const onEnd = (e: MessageEvent) => {
    if (e.source !== window || e.data !== FRAME_END) return;
    const start = starts.shift();
    if (start !== undefined) work.push(performance.now() - start);
    if (running) requestAnimationFrame(late);
  };
  window.addEventListener('message', onEnd);
  const tick = (t: number) => {
    gaps.push(t - last);
    last = t;
    starts.push(t);
    window.postMessage(FRAME_END, '*');
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return until.then(() => {
    running = false;
    window.removeEventListener('message', onEnd);
    const frames = gaps.slice(2);
    return { frames: frames.length, ...quantiles(frames), from, to: Date.now(), work: quantiles(work.slice(2)), scripts: quantiles([...scripts.values()].slice(1)) };
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function installChatBench(): void {
  if (!w.__sarvoketraAutomation || w.__sarvoketra_benchChat) return;
  w.__sarvoketra_benchFrames = (ms: number) => recordFrames(sleep(ms));
  w.__sarvoketra_benchChat = async (o: { messages: number; tokens: number; rate: number; hold?: boolean }) => {
    const history: PanelMessage[] = Array.from({ length: o.messages }, (_, i) => ({
      id: `bench_${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `Question ${i}: how does part ${i} work?` : para(i),
    }));
    useChatStore.getState().replaceMessages([...history, { id: 'bench_stream', role: 'assistant', content: '', isStreaming: true }]);
    await sleep(500);
    // The answer waits (its dots move): every frame is drawn, nothing of the answer runs.
    const waiting = await recordFrames(sleep(2000));
    const reveal = revealInto('bench_stream');
    const start = performance.now();
    let sent = 0;
    const arrived = new Promise<void>((done) => {
      const timer = setInterval(() => {
        const due = Math.min(o.tokens, Math.floor(((performance.now() - start) / 1000) * o.rate));
        for (; sent < due; sent++) reveal.push(sent % 40 === 39 ? 'word.\n\n' : 'word ', false);
        if (sent >= o.tokens) {
          clearInterval(timer);
          done();
        }
      }, 5);
    });
    const streaming = await recordFrames(arrived);
    // Left streaming, for a look at the panel mid-stream.
    if (o.hold) return { streaming };
    const finishing = await recordFrames(reveal.finish());
    const chars = useChatStore.getState().messages.find((m) => m.id === 'bench_stream')?.content.length ?? 0;
    useChatStore.getState().newConversation();
    return { waiting, streaming, finishing, chars };
  };
}
