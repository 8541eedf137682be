// The director: where a command goes, what history is sent, the path guard, the
// handling of replies with undo and redo of a modification, and the streamed request
// against the cloud stand-in (with a private note refused before anything is sent).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startCloudStandin, type CloudStandin } from '../../../../../tests/cloud-standin/standin.mjs';
import { replaceEngine } from '../../../workbench';
import { parsePresentation } from '../format/deck';
import type { DirectorMessage } from '../folder/files';
import { usePrismStore } from '../state';
import { attachmentsPayload, conversationHistory, handleFrame, memoryContextText, quickPrompt, routeCommand, sendDirectorCommand, undoModification, redoModification, mentionAt } from './director';
import { connectPrismSSE } from './sse';

const deck = (n: number, title = 'Deck') => `---\ntitle: "${title}"\n---\n\n${Array.from({ length: n }, (_, i) => `# S${i + 1}\n\nbody`).join('\n\n---\n\n')}\n`;
const msg = (role: DirectorMessage['role'], content: string, canUndo = false): DirectorMessage => ({ id: `${role}-${content}`, role, content, timestamp: 1, canUndo });

describe('routing a command', () => {
  const full = { presentation: parsePresentation(deck(4)), currentFilePath: '/v/SARVOKETRA_Prism/a.md', directorMessages: [] as DirectorMessage[] };
  const fresh = { presentation: parsePresentation('---\ntitle: "Untitled"\n---\n\n# Title\n\n---\n\n# Slide 2\n'), currentFilePath: null, directorMessages: [] as DirectorMessage[] };
  it.each([
    ['"/generate <topic>" generates even in a deck with content', '/generate tidal energy', full, undefined, { kind: 'generate', description: 'tidal energy' }],
    ['a first command in a fresh two-slide deck generates', 'a deck about owls', fresh, undefined, { kind: 'generate', description: 'a deck about owls' }],
    ['a prefixed first command keeps its prefix', 'draw owls', fresh, 'image', { kind: 'generate', description: 'image: draw owls' }],
    ['a command to a real deck refines', 'shorter please', full, undefined, { kind: 'refine', command: 'shorter please' }],
    ['a fresh deck with a conversation refines', 'again', { ...fresh, directorMessages: [msg('user', 'x')] }, undefined, { kind: 'refine', command: 'again' }],
    ['empty text does nothing', '   ', full, undefined, null],
  ])('%s', (_n, text, state, prefix, want) => {
    expect(routeCommand(text, state, prefix)).toEqual(want);
  });

  it('the history: the last 10 user and undoable messages, 500 characters each, no status or image lines', () => {
    const list = [msg('assistant', '[copy] status'), msg('assistant', 'Image ready for slide 1'), msg('system', 'Error: x')];
    for (let i = 0; i < 12; i++) list.push(msg('user', `u${i}${'x'.repeat(600)}`), msg('assistant', `m${i}`, true));
    const h = conversationHistory(list);
    expect(h).toHaveLength(10);
    expect(h.every((e) => e.content.length <= 500)).toBe(true);
    expect(h[0]).toEqual({ role: 'user', content: `u7${'x'.repeat(498)}` });
    expect(h.at(-1)).toEqual({ role: 'assistant', content: 'm11' });
  });

  it('context, attachments and quick prompts', () => {
    expect(memoryContextText({ memory: 'MEM', notes: [{ name: 'a/b', content: 'note' }], textFiles: [{ name: 'f.md', content: 'file' }] })).toBe(
      'MEM\n\n<referenced_notes>\nThe user explicitly attached these notes for context:\n\n<reference_note name="a/b">\nnote\n</reference_note>\n</referenced_notes>\n\n<attachment name="f.md">\nfile\n</attachment>',
    );
    expect(attachmentsPayload([
      { path: '/x/a.pdf', name: 'a.pdf', data_base64: 'JVBE', mime_type: 'application/pdf' },
      { path: '/x/n.md', name: 'n.md', content: 'hé', mime_type: 'text/plain' },
      { path: '/x/unread.bin', name: 'unread.bin', mime_type: 'application/octet-stream' },
    ])).toEqual([
      { filename: 'a.pdf', mime_type: 'application/pdf', data_base64: 'JVBE' },
      { filename: 'n.md', mime_type: 'text/plain', data_base64: 'aMOp' },
    ]);
    expect(quickPrompt('improve', 2, 'Plan', 'en')).toBe('Improve the copy on slide 2 "Plan" — make it more concise and impactful');
    expect(quickPrompt('image', 2, 'Plan', 'zh-CN')).toBe('为第 2 页「Plan」添加一张合适的配图');
    expect(mentionAt('see @pro', 8)).toEqual({ start: 4, query: 'pro' });
    expect(mentionAt('mail@x', 6)).toBeNull();
  });
});

describe('replies', () => {
  beforeEach(async () => {
    await usePrismStore.getState().closeDeck();
  });

  it('a "modified" frame for a deck that is no longer open aborts the request and changes nothing', () => {
    usePrismStore.getState().openDeck('/v/SARVOKETRA_Prism/b.md', deck(2));
    const before = usePrismStore.getState().scriptContent;
    const controller = new AbortController();
    for (const f of [{ type: 'content', text: deck(5) }, { type: 'modified', slides_changed: [1], before_snapshot: before }]) handleFrame(f, '/v/SARVOKETRA_Prism/a.md', controller);
    expect(controller.signal.aborted).toBe(true);
    expect(usePrismStore.getState().scriptContent).toBe(before);
    expect(usePrismStore.getState().directorMessages).toEqual([]);
  });

  it('content, modified, undo and redo', () => {
    const path = '/v/SARVOKETRA_Prism/a.md';
    usePrismStore.getState().openDeck(path, deck(2));
    const before = usePrismStore.getState().scriptContent;
    const after = before.replace('# S2', '# S2 (refined)');
    handleFrame({ type: 'status', agent: 'copy', message: 'Rewriting' }, path, null);
    handleFrame({ type: 'content', text: after }, path, null);
    handleFrame({ type: 'modified', slides_changed: [2], before_snapshot: before }, path, null);
    const mod = usePrismStore.getState().directorMessages.at(-1)!;
    expect(mod).toMatchObject({ canUndo: true, content: 'Modified slides: 3', slidesChanged: [2], afterSnapshot: after });
    expect(mod.beforeSlides![0].title).toBe('S2');
    expect(mod.afterSlides![0].title).toBe('S2 (refined)');
    undoModification(mod.id);
    expect(usePrismStore.getState().scriptContent).toBe(before);
    redoModification(mod.id);
    expect(usePrismStore.getState().scriptContent).toBe(after);
    expect(usePrismStore.getState().directorMessages[0].content).toBe('[copy] Rewriting');
  });
});

describe('against the stand-in', () => {
  let standin: CloudStandin;
  beforeAll(async () => {
    standin = await startCloudStandin({ apiKey: 'k' });
  });
  afterAll(async () => {
    await standin.close();
  });

  it('reads data lines until [DONE]; a non-2xx answer reports status and body', async () => {
    const frames: string[] = [];
    await new Promise<void>((resolve, reject) => {
      connectPrismSSE({ serverUrl: standin.url, apiKey: 'k', endpoint: '/api/prism/refine', body: { command: 'x', full_deck_markdown: deck(2), current_slide_index: 0 }, onFrame: (f) => frames.push(String(f.type)), onError: reject, onDone: resolve });
    });
    expect(frames).toEqual(['status', 'progress', 'content', 'modified', 'done']);
    const err = await new Promise<string>((resolve) => {
      connectPrismSSE({ serverUrl: standin.url, apiKey: 'wrong', endpoint: '/api/prism/refine', body: {}, onFrame: () => undefined, onError: resolve, onDone: () => resolve('done') });
    });
    expect(err).toMatch(/^Server returned 401: .*Invalid API key/);
  });

  it('a referenced note that turned private refuses the request before anything is sent', async () => {
    const restore = replaceEngine('private-domain', { isSanctumSetReady: () => true, isBlockedForCloud: (p: string) => p.includes('/Private/') });
    const restoreCreds = replaceEngine('credentials', { cloudAccess: () => ({ serverUrl: standin.url, apiKey: 'k' }) });
    try {
      standin.reset();
      usePrismStore.getState().openDeck('/v/SARVOKETRA_Prism/a.md', deck(4));
      usePrismStore.getState().addDirectorReferencedNote({ path: '/v/Private/secret.md', name: 'Private/secret' });
      await sendDirectorCommand('shorter');
      const last = usePrismStore.getState().directorMessages.at(-1)!;
      expect(last.role).toBe('system');
      expect(last.content).toContain('private folder');
      expect(usePrismStore.getState().isAIProcessing).toBe(false);
      expect(standin.log.filter((r) => r.url.startsWith('/api/prism'))).toEqual([]);
    } finally {
      restore();
      restoreCreds();
    }
  });
});

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));
