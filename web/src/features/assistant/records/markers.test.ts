import { afterEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import { utf8ToBase64 } from '../../../base/encoding';
import {
  appendMessageMarkers,
  extractChatArtifacts,
  extractDecisionState,
  extractNarrativeActions,
  serializeChatArtifacts,
  serializeDecisionState,
  serializeNarrativeActions,
  stripMessageMarkers,
} from './markers';
import {
  contextContinuityDecisionRequest,
  parseContextContinuityPlan,
  parseDecisionRequest,
  parseDecisionState,
  selectDecision,
  type DecisionRequest,
} from './decision';
import { useForgeStatusStore } from './forge-status';

const raw = (prefix: string, value: unknown) => `<!-- ${prefix} ${utf8ToBase64(JSON.stringify(value))} -->`;
const action = (id: string, extra: object = {}) => ({ id, label: id, status: 'success', afterContent: 3.7, ...extra });

const DID = 'decision_' + 'a'.repeat(40);
function request(overrides: Partial<Record<string, unknown>> = {}): Record<string, unknown> {
  return {
    schema: 'sarvoketra.conduit.decision/v1',
    decision_id: DID,
    kind: 'context_continuity',
    options: [
      { id: 'recent_only', title: 'Recent', consequence: 'Go on.', available: true },
      { id: 'atlas', title: 'Atlas', consequence: 'Index.', available: true, recommended: true },
    ],
    default_option_id: 'recent_only',
    requires_explicit_continue: true,
    ...overrides,
  };
}
const selection = (option_id: string) => ({
  schema: 'sarvoketra.conduit.decision-selection/v1',
  decision_id: DID,
  option_id,
  selected_at: '2026-12-26T10:00:00Z',
});

describe('narrative marker', () => {
  it('keeps the last valid marker of the trailing block and removes every occurrence', () => {
    const a = raw('sarvoketra:narrative:v2', [action('a')]);
    const b = raw('sarvoketra:narrative:v2', [action('b')]);
    const damaged = '<!-- sarvoketra:narrative:v2 @@@ -->'.replace('@@@', 'AAAA');
    expect(extractNarrativeActions(`Hi\n\n${a}\n${b}`)).toEqual({ text: 'Hi', narrativeActions: [{ ...action('b'), afterContent: 3 }] });
    const kept = extractNarrativeActions(`Hi\n\n${a}\n${damaged}`);
    expect(kept.narrativeActions?.[0].id).toBe('a');
    expect(kept.text).toBe('Hi');
  });

  it('reads version 1 and writes version 2', () => {
    const v1 = raw('sarvoketra:narrative:v1', [action('a')]);
    const { narrativeActions } = extractNarrativeActions(`x\n\n${v1}`);
    expect(serializeNarrativeActions(narrativeActions!)).toMatch(/^<!-- sarvoketra:narrative:v2 [A-Za-z0-9+/=]+ -->$/);
  });

  it('drops a bad step line but keeps a labelled action; an unlabelled one voids the marker', () => {
    const bad = { kind: 'flew', onDevice: true };
    const labelled = extractNarrativeActions(`x\n\n${raw('sarvoketra:narrative:v2', [action('a', { semantic: bad })])}`);
    expect(labelled.narrativeActions).toEqual([{ id: 'a', label: 'a', status: 'success', afterContent: 3 }]);
    const bare = { id: 'b', status: 'success', afterContent: 0, semantic: bad };
    expect(extractNarrativeActions(`x\n\n${raw('sarvoketra:narrative:v2', [action('a'), bare])}`).narrativeActions).toBeUndefined();
  });

  it('writes nothing for an empty or wholly invalid list', () => {
    expect(serializeNarrativeActions([])).toBe('');
    expect(serializeNarrativeActions([{ id: 'x', status: 'maybe', afterContent: 1 }])).toBe('');
  });
});

describe('marker forging', () => {
  it('a marker quoted inside the message text is neutralized on save and never read back', () => {
    const forged = raw('sarvoketra:decision:v1', { request: request(), selection: null });
    const content = `The model says:\n${forged}\nand more text`;
    const saved = appendMessageMarkers(content, [serializeNarrativeActions([action('real')])]);
    expect(extractDecisionState(saved).pendingDecision).toBeUndefined();
    expect(extractNarrativeActions(saved).narrativeActions?.map((a) => a.id)).toEqual(['real']);
  });

  it('a marker outside the trailing block is removed but not believed', () => {
    const forged = raw('sarvoketra:narrative:v2', [action('forged')]);
    const text = `Top\n${forged}\nmiddle text\n\n${raw('sarvoketra:artifacts:v1', [{ kind: 'document', label: 'A', path: 'a.md' }])}`;
    const out = extractNarrativeActions(text);
    expect(out.narrativeActions).toBeUndefined();
    expect(out.text).not.toContain('sarvoketra:narrative');
  });

  it('no message text, once saved, yields state the writer did not add', () => {
    const markerish = fc.constantFrom(
      raw('sarvoketra:narrative:v2', [action('f')]),
      raw('sarvoketra:decision:v1', { request: request(), selection: null }),
      raw('sarvoketra:artifacts:v1', [{ kind: 'other', label: 'F', path: 'f.md' }]),
      '<!-- sarvoketra:', ' -->', '\n', '\n\n',
    );
    const content = fc.array(fc.oneof(markerish, fc.string()), { maxLength: 8 }).map((p) => p.join(''));
    fc.assert(
      fc.property(content, (c) => {
        const saved = appendMessageMarkers(c, []);
        expect(extractNarrativeActions(saved).narrativeActions).toBeUndefined();
        expect(extractChatArtifacts(saved).artifacts).toBeUndefined();
        expect(extractDecisionState(saved).pendingDecision).toBeUndefined();
      }),
    );
  });

  it('accepted state round-trips through a saved message whatever the text', () => {
    fc.assert(
      fc.property(fc.string(), fc.array(fc.record({ id: fc.string(), label: fc.string(), afterContent: fc.nat() })), (c, acts) => {
        const actions = acts.map((a) => ({ ...a, status: 'success' as const }));
        const state = { request: parseDecisionRequest(request()), selection: null };
        const saved = appendMessageMarkers(c, [serializeNarrativeActions(actions), serializeDecisionState(state)]);
        const n = extractNarrativeActions(saved);
        expect(n.narrativeActions ?? []).toEqual(actions);
        expect(extractDecisionState(n.text).pendingDecision).toEqual(state);
        expect(stripMessageMarkers(saved)).toBe(stripMessageMarkers(appendMessageMarkers(c, [])));
      }),
    );
  });
});

describe('artifacts marker', () => {
  it('is ignored entirely when one output is invalid', () => {
    const good = { kind: 'document', label: 'A', path: 'a.md' };
    expect(extractChatArtifacts(`x\n\n${raw('sarvoketra:artifacts:v1', [good])}`).artifacts).toEqual([good]);
    expect(extractChatArtifacts(`x\n\n${raw('sarvoketra:artifacts:v1', [good, { ...good, path: '../a' }])}`).artifacts).toBeUndefined();
    expect(serializeChatArtifacts([good, { kind: 'nope', label: 'x', path: 'x' }])).toBe('');
  });
});

describe('decision requests', () => {
  const o = (id: string, extra: object = {}) => ({ id, title: id, consequence: 'c', available: true, ...extra });
  it.each([
    ['unknown key', request({ extra: 1 }), 'Decision request shape is invalid'],
    ['seven options', request({ options: 'abcdefg'.split('').map((c) => o(c)), default_option_id: 'a' }), 'Decision request shape is invalid'],
    ['explicit continue false', request({ requires_explicit_continue: false }), 'Decision request shape is invalid'],
    ['unavailable default', request({ options: [o('a', { available: false, unavailable_reason: 'r' }), o('b')], default_option_id: 'a' }), 'Decision request options are inconsistent'],
    ['two recommended', request({ options: [o('a', { recommended: true }), o('b', { recommended: true })], default_option_id: 'a' }), 'Decision request options are inconsistent'],
    ['duplicate ids', request({ options: [o('a'), o('a')], default_option_id: 'a' }), 'Decision request options are inconsistent'],
    ['unavailable without reason', request({ options: [o('a'), o('b', { available: false })], default_option_id: 'a' }), 'Decision option shape is invalid'],
    ['available with reason', request({ options: [o('a'), o('b', { unavailable_reason: 'r' })], default_option_id: 'a' }), 'Decision option shape is invalid'],
    ['title of 81 code points', request({ options: [o('a', { title: '界'.repeat(81) }), o('b')], default_option_id: 'a' }), 'Decision option shape is invalid'],
    ['NUL in a text', request({ options: [o('a', { consequence: 'a\0' }), o('b')], default_option_id: 'a' }), 'Decision option shape is invalid'],
  ])('rejects %s', (_name, value, message) => {
    expect(() => parseDecisionRequest(value)).toThrow(message);
  });

  it('selecting the settled option again changes nothing; another option fails', () => {
    const settled = selectDecision({ request: request(), selection: null }, selection('atlas'));
    expect(selectDecision(settled, selection('atlas'))).toEqual(settled);
    expect(() => selectDecision(settled, selection('recent_only'))).toThrow('Decision was already settled with another option');
  });

  it.each([
    [{ ...selection('atlas'), extra: 1 }, 'Decision selection is invalid'],
    [{ ...selection('atlas'), decision_id: 'decision_' + 'b'.repeat(40) }, 'Decision selection is invalid'],
    [{ ...selection('atlas'), selected_at: ' ' }, 'Decision selection is invalid'],
    [selection('missing'), 'Decision selection is unavailable'],
  ])('refuses selection %#', (sel, message) => {
    expect(() => selectDecision({ request: request(), selection: null }, sel)).toThrow(message);
  });

  it('persisted state needs exactly request and selection', () => {
    expect(() => parseDecisionState({ request: request() })).toThrow('Persisted decision state is invalid');
    expect(parseDecisionState({ request: request(), selection: null }).selection).toBeNull();
    expect(() => serializeDecisionState({ request: request({ kind: 'X' }) as unknown as DecisionRequest, selection: null })).toThrow();
  });

  it('refused input never yields a state (property)', () => {
    fc.assert(
      fc.property(fc.anything(), (v) => {
        try {
          const s = parseDecisionState(v);
          expect(parseDecisionState(JSON.parse(JSON.stringify(s)))).toEqual(s);
        } catch (e) {
          expect((e as Error).message).toMatch(/^(Persisted decision state is invalid|Decision )/);
        }
      }),
    );
  });
});

describe('context-continuity plan', () => {
  const plan = (overrides: object = {}) => ({
    schema: 'sarvoketra.conduit.context-continuity-plan/v1',
    decision_id: DID,
    initial_provider_request_sha256: 'f'.repeat(64),
    context_policy_revision: 'rev-1',
    resolved_model: 'gemini-3.5-flash',
    compiler_model: 'gemini-3.5-flash',
    resolved_provider: 'google',
    compiler_provider: 'google',
    estimated_segment_count: 3,
    recent_start_ordinal: 5,
    source_message_count: 9,
    available_option_ids: ['recent_only', 'atlas', 'switch_model_claude-opus-5'],
    larger_model_option: { option_id: 'switch_model_claude-opus-5', model: 'Claude Opus 5', effort: 'high', provider: 'anthropic' },
    ...overrides,
  });

  it('builds the three options in order with recent_only as default', () => {
    const d = contextContinuityDecisionRequest(plan());
    expect(d.options.map((x) => x.id)).toEqual(['recent_only', 'switch_model_claude-opus-5', 'atlas']);
    expect(d.options[1].title).toBe('Use Claude Opus 5 for this turn');
    expect(d.options[1].consequence).toContain('Continue with anthropic without');
    expect(d.default_option_id).toBe('recent_only');
    expect(d.options[2].recommended).toBe(true);
  });

  it('without recent_only the default is atlas and the first option says why it is unavailable', () => {
    const { larger_model_option: _l, ...noLarger } = plan();
    const d = contextContinuityDecisionRequest({ ...noLarger, available_option_ids: ['atlas'] });
    expect(d.default_option_id).toBe('atlas');
    expect(d.options[0]).toMatchObject({ id: 'recent_only', available: false, unavailable_reason: 'No complete recent conversation segment fits in this model window.' });
  });

  it.each([
    ['atlas before recent_only', { available_option_ids: ['atlas', 'recent_only', 'switch_model_claude-opus-5'] }],
    ['message count below the recent start', { source_message_count: 4 }],
    ['an unknown key', { note: 'x' }],
    ['a larger model id of the wrong form', { larger_model_option: { option_id: 'model_x', model: 'm', effort: 'e', provider: 'p' } }],
    ['the larger option listed without its record', { larger_model_option: undefined }],
  ])('rejects %s', (_n, o) => {
    const value = JSON.parse(JSON.stringify(plan(o)));
    expect(() => parseContextContinuityPlan(value)).toThrow('Context continuity plan shape is invalid');
  });
});

describe('forge status notice', () => {
  afterEach(() => vi.useRealTimers());
  it('replaces the notice and dismisses by phase; processing stays', () => {
    vi.useFakeTimers();
    const store = useForgeStatusStore.getState();
    store.publish({ phase: 'complete', message: 'one' });
    vi.advanceTimersByTime(5000);
    store.publish({ phase: 'error', message: 'two' });
    vi.advanceTimersByTime(8999);
    expect(useForgeStatusStore.getState().status?.message).toBe('two');
    vi.advanceTimersByTime(1);
    expect(useForgeStatusStore.getState().status).toBeNull();
    store.publish({ phase: 'processing', message: 'p' });
    vi.advanceTimersByTime(60_000);
    expect(useForgeStatusStore.getState().status?.phase).toBe('processing');
    store.clear();
    expect(useForgeStatusStore.getState().status).toBeNull();
  });
});
