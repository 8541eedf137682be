// Answers asked before they are needed: the main window's first script sends the
// start-up's first reads while the interface's code loads, and the start-up takes
// their answers where it reads. Each answer is taken once, by the first read that
// asks the same question; what could make an answer stale drops it (the owner of
// each set of answers says what), and the end of the start-up drops every answer
// not yet taken, so that a read never answers a value older than a write this page
// made.
const everySet = new Set<EarlyAnswers>();

export class EarlyAnswers {
  private readonly answers = new Map<string, Promise<unknown>>();

  constructor() {
    everySet.add(this);
  }

  get size(): number {
    return this.answers.size;
  }

  // Sends the read now; its answer waits under `key` until it is taken or dropped.
  send(key: string, ask: () => Promise<unknown>): void {
    const answer = ask();
    answer.catch(() => undefined); // observed by whoever takes it
    this.answers.set(key, answer);
  }

  // The answer kept under `key`, once: a later read asks afresh.
  take(key: string): Promise<unknown> | undefined {
    const answer = this.answers.get(key);
    this.answers.delete(key);
    return answer;
  }

  drop(key: string): void {
    this.answers.delete(key);
  }

  clear(): void {
    this.answers.clear();
  }
}

// The start-up has ended: no early answer is taken after this.
export function forgetEarlyReads(): void {
  for (const answers of everySet) answers.clear();
}
