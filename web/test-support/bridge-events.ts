// Answers the page's bridge events inside a Vitest page (happy-dom or a bare
// window): the file plug-in runs on Node's file system and the Vault file rows on
// the real core (./native-host), every other native command goes to `native` (a
// test's fake, or a NativeHost's call).
// For tests that keep the real bridge module and want to pick the answerer per test.
import { invokeRaw as answerLikeTheShell } from './native-host';

export type CommandHandler = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export function installTestHost(native: CommandHandler): () => void {
  const onInvoke = (e: Event) => {
    const d = (e as CustomEvent<{ id: number; call: string; bytes?: Uint8Array }>).detail;
    const nl = d.call.indexOf('\n');
    const cmd = d.call.slice(0, nl);
    const args = JSON.parse(d.call.slice(nl + 1)) as Record<string, unknown>;
    const reply = (ok: boolean, v: unknown) =>
      window.dispatchEvent(new CustomEvent('sarvoketra:reply', { detail: { id: d.id, reply: (ok ? '1' : '0') + JSON.stringify(v ?? null) } }));
    Promise.resolve()
      .then(() => (cmd.startsWith('plugin:') || cmd.startsWith('vault_file_') ? answerLikeTheShell(cmd, args, { bytes: d.bytes }) : native(cmd, args)))
      .then((v) => reply(true, v), (err) => reply(false, err instanceof Error ? err.message : err));
  };
  window.addEventListener('sarvoketra:invoke', onInvoke);
  return () => window.removeEventListener('sarvoketra:invoke', onInvoke);
}
