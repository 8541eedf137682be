// Under automation only: the streaming render cost of the chat panel. A conversation
// of `messages` messages is shown with an answer waiting; then `tokens` tokens arrive
// at `rate` per second into it, and the rest of the answer is revealed. The answer
// holds the frame intervals of each phase and when (epoch ms) it ran, so that the
// caller can put the web process's CPU time beside them.
import { revealInto } from './reveal';
import { useChatStore, type PanelMessage } from './store';

const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_benchChat?: unknown; __sarvoketra_benchFrames?: unknown };

const para = (i: number) =>
  `Paragraph ${i} with **bold**, \`code\`, a [link](https://example.org/${i}) and a list:\n\n- one\n- two\n\n| a | b |\n|---|---|\n| ${i} | ${i * 2} |`;

interface Phase {
  frames: number;
  p50: number;
  p95: number;
  max: number;
  from: number;
  to: number;
}

// Frame intervals from now until `until` settles (the first two are the start's, not the phase's).
function recordFrames(until: Promise<unknown>): Promise<Phase> {
  const from = Date.now();
  const gaps: number[] = [];
  let running = true;
  let last = performance.now();
  const tick = (t: number) => {
    gaps.push(t - last);
    last = t;
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return until.then(() => {
    running = false;
    const sorted = gaps.slice(2).sort((a, b) => a - b);
    const q = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? 0;
    return { frames: sorted.length, p50: q(0.5), p95: q(0.95), max: sorted[sorted.length - 1] ?? 0, from, to: Date.now() };
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function installChatBench(): void {
  if (!w.__sarvoketraAutomation || w.__sarvoketra_benchChat) return;
  w.__sarvoketra_benchFrames = (ms: number) => recordFrames(sleep(ms));
  w.__sarvoketra_benchChat = async (o: { messages: number; tokens: number; rate: number }) => {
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
    const finishing = await recordFrames(reveal.finish());
    const chars = useChatStore.getState().messages.find((m) => m.id === 'bench_stream')?.content.length ?? 0;
    useChatStore.getState().newConversation();
    return { waiting, streaming, finishing, chars };
  };
}
