// Under automation only (the shell sets the flag): entry points the end-to-end
// tests call from the page, so they exercise the real client in the real window.
import type { CloudSettings } from '../platform/cloud';
import { triggerManifestPull, triggerPolicyPull } from '../platform/foundry';
import { engine, flushPendingEdits, useCloudAccess } from '../workbench';
import { useEditorUi } from '../features/editor';
import { loadDeckStudio } from '../features/decks';

const w = window as unknown as { __sarvoketraAutomation?: boolean; __sarvoketra_testCloud?: unknown; __sarvoketra_testEditor?: unknown; __sarvoketra_testDecks?: unknown };

if (w.__sarvoketraAutomation) {
  // The deck studio: open a deck, wait for its slides, look into them, download an image.
  w.__sarvoketra_testDecks = {
    open: async (path: string) => (await loadDeckStudio()).openDeckInStudio(path),
    painted: async (limitMs?: number) => (await loadDeckStudio()).waitPainted(limitMs),
    inspect: async () => (await loadDeckStudio()).inspectSlides(),
    download: async (url: string, slideIndex: number, deckId: string, options?: { timeLimitMs?: number; maxBytes?: number }) =>
      (await loadDeckStudio()).download(url, slideIndex, deckId, options),
    timeLightTable: async (path: string) => (await loadDeckStudio()).timeLightTable(path),
    probeCapture: async () => (await loadDeckStudio()).probeCapture(),
    sealFolder: async (vault: string, folder: string) => (await loadDeckStudio()).sealFolder(vault, folder),
    gammaSetup: async (host: string, pollMs: number) => (await loadDeckStudio()).gammaSetup(host, pollMs),
    timePdfExport: async (path: string) => (await loadDeckStudio()).timePdfExport(path),
    studio: async (name: string, ...args: unknown[]) => (await loadDeckStudio()).studio(name, ...args),
  };
  w.__sarvoketra_testEditor = {
    // Saves the open note's pending edits now (the editor's own save path) and
    // answers the text it holds.
    async flush() {
      await flushPendingEdits();
      return useEditorUi.getState().activeFileContent;
    },
    text: () => useEditorUi.getState().activeFileContent,
  };
  w.__sarvoketra_testCloud = {
    // Points the whole program at a cloud service (the stand-in) for this session.
    useService(serverUrl: string, apiKey: string) {
      useCloudAccess.getState().setCloudAccess({ serverUrl, apiKey });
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
        // The chat-turn client is not on the first screen: it loads with the first turn.
        const { streamChatTurnViaTask } = await import('../platform/cloud/chat-turn');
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
    // Renders each source through every profile of the one renderer into the live page,
    // lets the page parse and load it, and answers what could run: script elements,
    // handler attributes and script addresses found, and whether any payload ran.
    async renderInert(sources: string[]) {
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;left:0;top:0;width:400px;opacity:0.01;pointer-events:none';
      document.body.append(host);
      const found: string[] = [];
      const { RENDER_VARIANTS: variants, renderMarkdown } = await import('../platform/render/markdown');
      for (const source of sources) {
        for (const [profile, options] of variants) {
          const box = document.createElement('div');
          box.innerHTML = renderMarkdown(source, profile, options);
          host.append(box);
          for (const el of Array.from(box.querySelectorAll('*'))) {
            const tag = el.tagName.toLowerCase();
            if (['script', 'iframe', 'object', 'embed', 'style', 'form', 'input'].includes(tag)) found.push(`${profile}: <${tag}> from ${source}`);
            for (const a of Array.from(el.attributes)) {
              const scriptUrl = /^(?:javascript|vbscript|data:text)/i.test(a.value.replace(/[\u0000-\u0020]/g, ''));
              if (a.name.startsWith('on') || (/^(?:href|src|action|formaction|data|xlink:href)$/.test(a.name) && scriptUrl)) {
                found.push(`${profile}: ${tag}[${a.name}] from ${source}`);
              }
            }
          }
          for (const a of Array.from(box.querySelectorAll('a'))) a.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
        }
      }
      await new Promise((r) => setTimeout(r, 500));
      host.remove();
      return { found, pwned: (window as unknown as { __pwned?: unknown }).__pwned ?? 0, rendered: sources.length * variants.length };
    },
    async readForCloud(path: string) {
      if (/\.(png|jpe?g|pdf)$/i.test(path)) {
        const r = await engine('private-domain').readBytesForCloud(path);
        return r.blocked ? { ...r, private: engine('private-domain').isSanctumPath(path) } : { blocked: false, size: r.bytes.length, private: engine('private-domain').isSanctumPath(path) };
      }
      const r = await engine('private-domain').readTextForCloud(path);
      return { ...r, private: engine('private-domain').isSanctumPath(path) };
    },
  };
}
