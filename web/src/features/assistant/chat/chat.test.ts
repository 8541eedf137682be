import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mkdirSync, writeFileSync } from 'node:fs';
import { clearSanctumRoots, setSanctumRoots } from '../../../platform/private-domain';
import { setQueryEmbedder } from '../../../workbench/retrieval';
import { tempVault } from '../context/node-fs.testing';
import { installTestHost } from '../../../../test-support/bridge-events';
import { deriveConversationInputPolicy, restoreSelection, useChatSelectionStore } from './models';
import { buildChatPayload, buildVaultSummary, citationModeForChatFiles, formatVaultContext } from './request';
import { extractProviderCitations, normalizeProviderCitations, serializeProviderCitations } from './citations';
import { estimateTokens, PROJECT_EMPTY_MEMORY_CONTEXT, recencyOf, rankCandidates, retrieveMemory } from './memory';
import type { ManifestEntry } from '../../../workbench';
import type { RecallCrystalMeta, RecallHit } from '../../../platform/ipc/commands';

// A recall hit as the core writes it, with the members a test cares about.
function recallHit(file_path: string, confidence: number, meta?: Partial<RecallCrystalMeta>): RecallHit {
  return {
    file_path,
    locator: { kind: 'whole_file' },
    revision_marker: '',
    filename: file_path.split('/').pop() ?? file_path,
    title: null,
    snippet: '',
    trust_evidence: { routing_path: [], confidence, lineage: [], access_scope: 'internal', raw_scores: null },
    artifact_type: 'note',
    media_type: 'text',
    mime_type: null,
    crystal_meta: meta
      ? { sarv_id: '', type: '', status: '', confidence: 0, domain: [], tags: [], lineage_source: '', ...meta }
      : null,
  };
}

describe('models and efforts', () => {
  it.each([
    [{ model: 'grok-4.5', effort: 'xhigh' }, { model: 'grok-4.5', effort: 'high' }],
    [{ model: 'gpt-5.6-sol', effort: 'none' }, { model: 'gpt-5.6-sol', effort: 'none' }],
    [{ model: 'nope', effort: 'low' }, { model: 'gemini-3.5-flash', effort: 'medium' }],
    ['junk', { model: 'gemini-3.5-flash', effort: 'medium' }],
  ])('restores %j', (stored, expected) => {
    expect(restoreSelection(stored)).toEqual(expected);
  });

  it('switching to a model without the effort falls back to its default and shows a notice', () => {
    vi.useFakeTimers();
    const s = useChatSelectionStore.getState();
    s.restore({ model: 'gpt-5.6-sol', effort: 'none' });
    s.chooseModel('claude-opus-5');
    expect(useChatSelectionStore.getState()).toMatchObject({ model: 'claude-opus-5', effort: 'high', notice: { model: 'claude-opus-5', effort: 'high' } });
    vi.advanceTimersByTime(2400);
    expect(useChatSelectionStore.getState().notice).toBeNull();
    s.chooseEffort('none');
    expect(useChatSelectionStore.getState().effort).toBe('high');
    vi.useRealTimers();
  });

  it('an unsettled confirmation outranks a streaming message', () => {
    expect(deriveConversationInputPolicy([{ confirmation: { settled: false } }, { isStreaming: true }])).toEqual({
      activity: 'waiting_confirmation', canEdit: true, canSend: false, draftDisposition: 'held_for_confirmation',
    });
    expect(deriveConversationInputPolicy([{ isStreaming: true }]).activity).toBe('streaming');
    expect(deriveConversationInputPolicy([{ pendingDecision: { selection: null } }]).activity).toBe('waiting_confirmation');
  });
});

describe('the chat request', () => {
  afterEach(() => clearSanctumRoots());

  it('leaves out everything that was not given', () => {
    const r = buildChatPayload({ message: 'hi', mode: 'shadow' });
    expect(Object.keys(r).sort()).toEqual(['message', 'mode', 'requested_effort', 'requested_model', 'stable_event_id', 'system_prompt', 'vault_context']);
    expect(r).toMatchObject({ mode: 'shadow_pulse', requested_model: 'gemini-3.5-flash', requested_effort: 'medium', vault_context: { namespace: 'master' } });
    expect(r.stable_event_id).toMatch(/^chat_[0-9a-f]{32}$/);
    expect(r.system_prompt).toContain('<current_mode>You have tool access.');
  });

  it('composes the prompt parts in order and the project block replaces the Vault block', () => {
    const r = buildChatPayload({
      message: 'm', mode: 'auto', toolAccess: true, narrate: true, personaPrompt: 'PERSONA', memoryContext: '<memory_context>M</memory_context>',
      htmlFlags: { explicitHtmlSource: true },
      scope: { kind: 'project', projectId: 'p1', title: 'Alpha', documents: 2, attachments: 1, derivedDocuments: 0, missing: 0, blockedPrivate: 3 },
    });
    const s = r.system_prompt!;
    const order = ['Sarvoketra', '<current_mode>', '<html_artifact_method', '<interaction_protocol>', '<project_context>', 'PERSONA', '<memory_context>'].map((x) => s.indexOf(x));
    expect(order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1]))).toBe(true);
    expect(s).toContain('Private project members withheld from cloud context: 3.');
    expect(s).not.toContain('<vault_context>');
  });

  it('summarises the Vault without its private folders', () => {
    setSanctumRoots(['/v/Diary'], '/v');
    const e = (relativePath: string, isDir = false): ManifestEntry => {
      const name = relativePath.split('/').pop()!;
      const ext = isDir ? '' : name.split('.').pop()!;
      return { path: `/v/${relativePath}`, relativePath, name: isDir ? name : name.replace(/\.[^.]+$/, ''), nameWithExt: name, ext, isDir, tags: [] };
    };
    const manifest = [e('Notes', true), e('Diary', true), e('Notes/a.md'), e('Diary/secret.md'), e('SARVOKETRA/crystals/c.md'), e('SARVOKETRA_Audio/x.mp3')];
    const text = formatVaultContext(buildVaultSummary(manifest));
    expect(text).toBe('<vault_context>\nVault: 3 files, 1 folders, 2 Markdown notes.\nTop-level folders: Notes\nUser notes (sample): Notes/a.md\nMemory crystals: 1\nRaruv ezozas: 1\n</vault_context>');
  });

  it('a private memory path drops the memory block', () => {
    setSanctumRoots(['/v/Diary'], '/v');
    const r = buildChatPayload({ message: 'm', mode: 'auto', memoryContext: '<memory_context>- [[secret]]: x</memory_context>', memoryPaths: ['/v/Diary/secret.md'] });
    expect(JSON.stringify(r)).not.toContain('secret');
    expect(r.vault_context.namespace).toBe('master');
  });

  it.each([
    ['claude-opus-5', [{ name: 'a.pdf', type: 'pdf', mimeType: 'application/pdf', data: '' }], 'source_attribution'],
    ['claude-opus-5', [{ name: 'a.png', type: 'image', mimeType: 'image/png', data: '' }], undefined],
    ['gpt-5.6-sol', [{ name: 'a.md', type: 'md', mimeType: 'text/markdown', data: '' }], undefined],
  ])('citation mode for %s', (model, files, expected) => {
    expect(citationModeForChatFiles(model, files)).toBe(expected);
  });
});

describe('provider citations', () => {
  it('normalises, caps and drops what has nothing to show', () => {
    const many = Array.from({ length: 200 }, (_, i) => ({ type: 'char_location', cited_text: `t${i}`, document_title: 'Doc' }));
    expect(normalizeProviderCitations({ provider_citations: { provider: 'anthropic', citations: many } })).toHaveLength(128);
    expect(normalizeProviderCitations({ provider: 'openai', annotations: [{ type: 'url_citation', start_index: 1 }] })).toEqual([]);
    expect(normalizeProviderCitations({ provider: 'openai', annotations: [{ title: 'x', url: 'javascript:alert(1)' }] })).toEqual([{ provider: 'openai', kind: 'annotation', title: 'x' }]);
    const google = normalizeProviderCitations({
      provider: 'google',
      grounding_metadata: { grounding_chunks: [{ web: { uri: 'https://a.example/p', title: 'A' } }], grounding_supports: [{ segment: { text: 'quoted' }, grounding_chunk_indices: [0] }] },
    });
    expect(google).toEqual([{ provider: 'google', kind: 'web', title: 'A', url: 'https://a.example/p', excerpt: 'quoted' }]);
  });

  it('round-trips through the conversation file line', () => {
    const list = normalizeProviderCitations({ provider: 'xai', citations: ['https://x.example/'], annotations: [] });
    const content = `Answer\n${serializeProviderCitations(list)}`;
    expect(extractProviderCitations(content)).toEqual({ content: 'Answer', citations: list });
    expect(serializeProviderCitations([])).toBe('');
  });
});

describe('memory ranking and budget', () => {
  const DAY = 86_400_000;
  it('scores trust by recency; crystals first on equal scores; archived left out', () => {
    const now = Date.parse('2026-12-26T00:00:00Z');
    expect(recencyOf(new Date(now - 180 * DAY).toISOString(), now)).toBeCloseTo(0.5);
    expect(recencyOf(new Date(now - 3 * 365 * DAY).toISOString(), now)).toBe(0.3);
    expect(recencyOf('garbage', now)).toBe(1);
    const ranked = rankCandidates(
      [
        recallHit('/v/raw.md', 0.5),
        recallHit('/v/c.md', 0.5, { type: 'crystal', confidence: 0.5 }),
        recallHit('/v/old.md', 1, { status: 'archived' }),
      ],
      now,
    );
    expect(ranked.map((c) => c.hit.file_path)).toEqual(['/v/c.md', '/v/raw.md']);
    expect(estimateTokens('记忆ab')).toBe(Math.ceil(3 + 0.5));
  });
});

describe('memory for a chat turn', () => {
  let v: ReturnType<typeof tempVault>;
  let uninstall: () => void;
  let recallAnswer: unknown;
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];

  beforeEach(() => {
    v = tempVault();
    mkdirSync(`${v.root}/Notes`);
    mkdirSync(`${v.root}/Diary`);
    writeFileSync(`${v.root}/Notes/plan.md`, '---\ntitle: Plan\n---\nThe launch plan is in March.');
    writeFileSync(`${v.root}/Diary/secret.md`, 'PRIVATE-CANARY-TEXT');
    setSanctumRoots([`${v.root}/Diary`], v.root);
    setQueryEmbedder(async () => [0.1, 0.2]);
    calls.length = 0;
    uninstall = installTestHost(async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'cfp_recall') return recallAnswer;
      throw new Error(`unexpected ${cmd}`);
    });
  });
  afterEach(() => {
    uninstall();
    clearSanctumRoots();
    setQueryEmbedder(null);
    v.dispose();
  });

  const hit = (path: string, confidence: number, extra: object = {}) => ({ file_path: path, title: path, snippet: `snippet of ${path}`, trust_evidence: { confidence }, ...extra });

  it('a recall with a private hit yields a request with none of it', async () => {
    const secret = `${v.root}/Diary/secret.md`;
    recallAnswer = {
      protocol_version: 'cfp/0.1',
      groups: [{ profile_id: 'default_search', hits: [hit(secret, 0.99, { crystal_meta: { type: 'crystal', confidence: 1, ai_summary: 'PRIVATE-SUMMARY' } }), hit(`${v.root}/Notes/plan.md`, 0.9)] }],
    };
    const memory = await retrieveMemory({}, v.root, 'launch', 'always', null);
    expect(memory.memoryPaths).toEqual([`${v.root}/Notes/plan.md`]);
    expect(memory.memoryContext).toContain('[[plan]]');
    expect(memory.memoryContext).toContain('The launch plan is in March.');
    const request = buildChatPayload({ message: 'launch?', mode: 'auto', memoryContext: memory.memoryContext, memoryPaths: memory.memoryPaths });
    const body = JSON.stringify(request);
    for (const leak of ['Diary', 'secret', 'PRIVATE-CANARY-TEXT', 'PRIVATE-SUMMARY']) expect(body).not.toContain(leak);
    expect(request.vault_context.namespace).toBe('master');
    expect(calls[0].args.request).toMatchObject({ query_context: { scope_intent: 'global' }, limit: 50, profiles: ['default_search'] });
  });

  it('smart mode needs a top score of 0.25; always injects', async () => {
    recallAnswer = { protocol_version: 'cfp/0.1', groups: [{ profile_id: 'default_search', hits: [hit(`${v.root}/Notes/plan.md`, 0.4)] }] };
    expect((await retrieveMemory({}, v.root, 'q', 'smart', null)).memoryContext).toBe('');
    expect((await retrieveMemory({}, v.root, 'q', 'always', null)).memoryPaths).toHaveLength(1);
    expect(await retrieveMemory({}, v.root, 'q', 'off', null)).toEqual({ memoryContext: '', memoryPaths: [], budgeted: [] });
  });

  it('a project turn with no hit gets the fixed block; a failing recall gives no memory', async () => {
    recallAnswer = { protocol_version: 'cfp/0.1', groups: [{ profile_id: 'default_search', hits: [hit(`${v.root}/Diary/secret.md`, 1)] }] };
    const r = await retrieveMemory({}, v.root, 'q', 'always', { memberPaths: [`${v.root}/Notes/plan.md`] });
    expect(r).toEqual({ memoryContext: PROJECT_EMPTY_MEMORY_CONTEXT, memoryPaths: [], budgeted: [], boundaryEmpty: true });
    expect(calls[0].args.request).toMatchObject({ query_context: { scope_intent: 'project', project_boundary: { member_paths: [`${v.root}/Notes/plan.md`] } } });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    recallAnswer = undefined;
    uninstall();
    uninstall = installTestHost(async () => Promise.reject({ error_code: 'engine_unavailable', message: 'Recall timeout after 90s' }));
    expect(await retrieveMemory({}, v.root, 'q', 'always', null)).toEqual({ memoryContext: '', memoryPaths: [], budgeted: [] });
  });

  it('keeps candidates within the token budget, trying the next when one does not fit', async () => {
    const big = 'x'.repeat(600);
    const hits = Array.from({ length: 20 }, (_, i) => {
      const p = `${v.root}/Notes/n${i}.md`;
      writeFileSync(p, i % 2 === 0 ? '记'.repeat(600) : big);
      return hit(p, 1 - i / 100);
    });
    recallAnswer = { protocol_version: 'cfp/0.1', groups: [{ profile_id: 'default_search', hits }] };
    const r = await retrieveMemory({}, v.root, 'q', 'always', null);
    const total = r.budgeted.reduce((n, c) => n + c.tokenCost, 0);
    expect(total).toBeLessThanOrEqual(6000);
    expect(r.budgeted.some((c) => c.hit.file_path.endsWith('n19.md'))).toBe(true);
  });
});
