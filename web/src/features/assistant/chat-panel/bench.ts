// Under automation only: the streaming render cost of the chat panel. A conversation
// of `messages` messages is shown, then `tokens` tokens arrive at `rate` per second
// into a streaming answer; the answer is the frame intervals seen meanwhile.
import { revealInto } from './controller';
import { useChatStore, type PanelMessage } from './store';

const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_benchChat?: unknown };

const para = (i: number) =>
  `Paragraph ${i} with **bold**, \`code\`, a [link](https://example.org/${i}) and a list:\n\n- one\n- two\n\n| a | b |\n|---|---|\n| ${i} | ${i * 2} |`;

export function installChatBench(): void {
  if (!w.__sarvoketraAutomation || w.__sarvoketra_benchChat) return;
  w.__sarvoketra_benchChat = async (o: { messages: number; tokens: number; rate: number }) => {
    const history: PanelMessage[] = Array.from({ length: o.messages }, (_, i) => ({
      id: `bench_${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `Question ${i}: how does part ${i} work?` : para(i),
    }));
    const store = useChatStore.getState();
    store.replaceMessages([...history, { id: 'bench_stream', role: 'assistant', content: '', isStreaming: true }]);
    await new Promise((r) => setTimeout(r, 500));
    // The window's own frame floor on this machine, with nothing arriving.
    const idle: number[] = [];
    await new Promise<void>((done) => {
      let prev = performance.now();
      const end = prev + 2000;
      const step = (t: number) => {
        idle.push(t - prev);
        prev = t;
        if (t < end) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    const idleSorted = idle.slice(2).sort((a, b) => a - b);
    const idleP95 = idleSorted[Math.floor(0.95 * idleSorted.length)] ?? 0;
    const reveal = revealInto('bench_stream');
    const frames: number[] = [];
    let last = performance.now();
    let running = true;
    const tick = (t: number) => {
      frames.push(t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const start = performance.now();
    let sent = 0;
    await new Promise<void>((done) => {
      const timer = setInterval(() => {
        const due = Math.min(o.tokens, Math.floor(((performance.now() - start) / 1000) * o.rate));
        for (; sent < due; sent++) reveal.push(sent % 40 === 39 ? 'word.\n\n' : 'word ', false);
        if (sent >= o.tokens) {
          clearInterval(timer);
          done();
        }
      }, 5);
    });
    reveal.flush();
    await new Promise((r) => setTimeout(r, 200));
    running = false;
    const sorted = frames.slice(2).sort((a, b) => a - b);
    const q = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? 0;
    useChatStore.getState().newConversation();
    return { frames: sorted.length, p50: q(0.5), p95: q(0.95), max: sorted[sorted.length - 1] ?? 0, seconds: (performance.now() - start) / 1000, idleP95 };
  };
}
