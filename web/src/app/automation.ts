// Under automation only (the shell sets the flag): entry points the end-to-end
// tests call from the page, so they exercise the real client in the real window.
import { streamChatTurnViaTask, type CloudSettings } from '../platform/cloud';
import { triggerManifestPull, triggerPolicyPull } from '../platform/foundry';
import { isSanctumPath, readBytesForCloud, readTextForCloud } from '../platform/private-domain';
import { useAppStore } from '../workbench';

const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_testCloud?: unknown };

if (w.__sarvoketraAutomation) {
  w.__sarvoketra_testCloud = {
    // Points the whole program at a cloud service (the stand-in) for this session.
    useService(serverUrl: string, apiKey: string) {
      useAppStore.getState().updateSettings({ serverUrl, apiKey });
      return true;
    },
    // Pulls the capability manifest and the policy now (a restarted page otherwise waits for its timer).
    pullContract() {
      triggerManifestPull();
      triggerPolicyPull();
      return true;
    },
    // One chat turn; answers the text, the chunks as they came and the frame types.
    async chatTurn(settings: CloudSettings, message: string) {
      const chunks: string[] = [];
      const frames: string[] = [];
      const warnings: string[] = [];
      const warn = console.warn;
      console.warn = (...args: unknown[]) => {
        warnings.push(args.map(String).join(' '));
        warn(...args);
      };
      try {
        const answer = await streamChatTurnViaTask(settings, { message, mode: 'velocity', vault_context: { namespace: 'master' } }, (c) => chunks.push(c), undefined, (f) =>
          frames.push(String(f.type)),
        );
        return { answer, chunks, frames, warnings };
      } catch (e) {
        return { error: e instanceof Error ? `${e.name}: ${e.message}` : String(e), chunks, frames, warnings };
      } finally {
        console.warn = warn;
      }
    },
    async readForCloud(path: string) {
      if (/\.(png|jpe?g|pdf)$/i.test(path)) {
        const r = await readBytesForCloud(path);
        return r.blocked ? { ...r, private: isSanctumPath(path) } : { blocked: false, size: r.bytes.length, private: isSanctumPath(path) };
      }
      const r = await readTextForCloud(path);
      return { ...r, private: isSanctumPath(path) };
    },
  };
}
