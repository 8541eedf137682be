import fc from 'fast-check';
import { beforeEach, describe, expect, it } from 'vitest';
import { initialFoundryState, useFoundryStore } from '../../../platform/foundry';
import { saveAsNewPath, buildConfirmationView } from './confirmation';
import {
  DispatchContractError,
  buildToolNameIndex,
  catalogFromManifest,
  createRunContext,
  resolveModelCapabilityAllowlist,
  resolveStepBudget,
  toVendorToolSchema,
  toolNameFor,
} from './contract';
import { dispatch } from './dispatcher';
import { lookupFollowUps, projectStampFollowUp } from './loop';
import { leaksHostPath, validateAgainstSchema } from './schema';
import { parseCapabilityShell } from './server';
import { ChatTurnOutputError, validateTerminalOutput } from './submitter';

beforeEach(() => useFoundryStore.setState(initialFoundryState()));

describe('the tool surface', () => {
  it.each([
    ['sarv.vault.read', 'sarv_vault_read'],
    ['9lives.x', '_9lives_x'],
    ['a b/c', 'a_b_c'],
    ['x'.repeat(80), 'x'.repeat(64)],
  ])('names %s as %s', (id, name) => expect(toolNameFor(id)).toBe(name));

  it('refuses two capabilities that become one tool name', () => {
    expect(() => buildToolNameIndex(['a.b', 'a_b'])).toThrow(DispatchContractError);
  });

  it('rewrites schemas into the vendor subset', () => {
    expect(
      toVendorToolSchema({
        type: 'object',
        additionalProperties: false,
        properties: {
          a: { type: ['string', 'null'], pattern: 'x' },
          b: { oneOf: [{ type: 'null' }, { type: 'integer', minimum: 1 }] },
          c: { oneOf: [{ type: 'string' }, { type: 'number' }], description: 'either' },
          d: { enum: ['x', null] },
          e: { enum: [null] },
        },
      }),
    ).toEqual({
      type: 'object',
      properties: {
        a: { type: 'string', nullable: true },
        b: { type: 'integer', nullable: true },
        c: { description: 'either' },
        d: { enum: ['x'], nullable: true },
        e: { nullable: true },
      },
    });
  });

  it('takes the step budget and the allow-list from the policy', () => {
    expect(resolveStepBudget()).toBe(12);
    useFoundryStore.setState({ policy: { ...initialFoundryState().policy, orchestration: { max_steps_default: 20, max_steps_hard: 8 } } });
    expect(resolveStepBudget()).toBe(8);
    expect(resolveStepBudget(3)).toBe(3);
    expect(resolveModelCapabilityAllowlist()).toEqual(['sarv.cognitive.recall', 'sarv.vault.list', 'sarv.vault.read', 'sarv.vault.write', 'sarv.vault.append']);
    expect(() => resolveModelCapabilityAllowlist(['conduit.context.lookup'])).toThrow(/rehydrate/);
    expect(() => resolveModelCapabilityAllowlist(['made.up'])).toThrow(/made\.up/);
  });

  it('refuses a manifest that routes a local capability to the server', () => {
    expect(() => catalogFromManifest([{ id: 'sarv.vault.write', execution_locus: 'server', side_effects: 'write' }])).toThrow(/local capability/);
  });
});

describe('background runs', () => {
  const catalog = catalogFromManifest([{ id: 'sarv.vault.write', execution_locus: 'client', side_effects: 'write', input_schema: { type: 'object' } }]);
  const ctx = (origin: 'system' | 'user_derived') => ({
    catalog,
    modelAllowlist: [],
    localHandlers: new Map([['sarv.vault.write', async () => ({ status: 'ok' as const, output: {}, error: null })]]),
    invokeServer: async () => ({ status: 'ok' as const, output: {}, error: null }),
    run: createRunContext({ run_id: 'r', step_n: 1, trigger: 'background', background_origin: origin, background_allowlist: ['sarv.vault.write'] }),
  });
  const req = { call_id: 'c', capability_id: 'sarv.vault.write', arguments: { path: 'a.md', content: 'x' } };
  it('refuses a system background write and asks the user for a user-derived one', async () => {
    expect(await dispatch(req, ctx('system'))).toMatchObject({ kind: 'refused', error: { code: 'BackgroundWriteForbidden' } });
    expect(await dispatch(req, ctx('user_derived'))).toMatchObject({ kind: 'requires_action', confirmation: { reason: 'write_side_effect' } });
  });
});

describe('checks of arguments and outputs', () => {
  const schema = {
    type: 'object',
    required: ['path'],
    additionalProperties: false,
    properties: { path: { type: 'string', minLength: 1 }, n: { type: 'number', minimum: 0 }, tags: { type: 'array', minItems: 1, items: { enum: ['a', 'b'] } } },
  };
  it.each([
    [{ path: 'a.md' }, []],
    [{ path: 'a.md', n: 3 }, []],
    [{}, ['$: 缺少必填字段 path']],
    [{ path: '' }, ['$.path: 长度应不少于 1，实际为 0']],
    [{ path: 'a', extra: 1 }, ['$: 不允许的字段 extra']],
    [{ path: 'a', n: -1 }, ['$.n: 应不小于 0，实际为 -1']],
    [{ path: 'a', tags: ['c'] }, ['$.tags[0]: 应为 "a"、"b" 之一，实际为 "c"']],
    [{ path: 'a', tags: [] }, ['$.tags: 至少应有 1 项，实际为 0 项']],
    ['x', ['$: 应为 object，实际为 string']],
  ])('%j → %j', (value, violations) => expect(validateAgainstSchema(schema, value)).toEqual(violations));

  it.each([
    [{ path: 'notes/a.md' }, false],
    [{ path: '/home/u/Vault/a.md' }, true],
    [{ entries: [{ file_path: 'C:/x' }] }, true],
    [{ directory: '.' }, false],
    [{ parent_path: '/' }, false],
    [{ parent_path: '/etc' }, true],
    [{ abs_path: 'anything' }, true],
    [{ rel_paths: ['a.md', '../b.md'] }, true],
    [{ files: ['a.md', 3] }, true],
    [{ note: '/not/a/path/key' }, false],
    [{ nested: [{ target_paths: ['a//b'] }] }, true],
  ])('path leak in %j: %s', (value, leaks) => expect(leaksHostPath(value)).toBe(leaks));
});

describe('host follow-ups', () => {
  const lookup = { call_id: 'L', capability_id: 'conduit.context.lookup', arguments: {}, provenance: { origin: 'provider' as const, step_n: 2 } };
  const ok = (output: unknown) => ({ status: 'ok' as const, output, error: null });
  it('reads lookup hits back as ranges of at most 64 ordinals', () => {
    const a = lookupFollowUps(lookup, ok({ hits: [5, 3, 4, 9, 4].map((ordinal) => ({ ordinal })) }), []);
    expect(a.map((r) => r.arguments.locator)).toEqual([{ start_ordinal: 3, end_ordinal: 5 }, { start_ordinal: 9, end_ordinal: 9 }]);
    expect(a[0]).toMatchObject({ call_id: 'L__exact_1', provenance: { origin: 'host', step_n: 2, parent_call_id: 'L' } });
    const b = lookupFollowUps(lookup, ok({ hits: Array.from({ length: 70 }, (_, i) => ({ ordinal: i + 1 })) }), []);
    expect(b.map((r) => r.arguments.locator)).toEqual([{ start_ordinal: 1, end_ordinal: 64 }, { start_ordinal: 65, end_ordinal: 70 }]);
  });
  it('stamps a note the model created into the bound project, once', () => {
    const write = { call_id: 'W', capability_id: 'sarv.vault.write', arguments: {} };
    const created = ok({ path: 'notes/a.md', disposition: 'created', new_revision: 'sha256:' + '0'.repeat(64) });
    const [stamp] = projectStampFollowUp(write, created, [], 'proj-1');
    expect(stamp).toMatchObject({ call_id: 'W__host_project_stamp', arguments: { project_id: 'proj-1', rel_paths: ['notes/a.md'], via: 'agent' } });
    expect(projectStampFollowUp(write, created, [stamp], 'proj-1')).toEqual([]);
    expect(projectStampFollowUp(write, ok({ path: 'notes/a.md', disposition: 'replaced', new_revision: 'sha256:x' }), [], 'proj-1')).toEqual([]);
  });
});

describe('confirmation', () => {
  it.each([
    ['docs/Plan.md', 'docs/Plan（2）.md'],
    ['README', 'README（2）'],
    ['.env', '.env（2）'],
  ])('saves %s as new under %s', (p, want) => expect(saveAsNewPath(p)).toBe(want));

  it('hides the target of a private write and offers the four replace options', () => {
    const v = buildConfirmationView({
      required: true, reason: 'write_side_effect', capability_id: 'sarv.vault.write', call_id: 'c', arguments_fingerprint: '',
      arguments: { path: 'Private/diary.md', content: 'abc', operation: 'replace_existing', vault_context: { namespace: 'sanctum' } },
    }, 12);
    expect(v).toMatchObject({ kind: 'replace', folder: '', name: '••••••', location: 'chat.confirm_ns_sanctum', questionKey: 'chat.confirm_q_replace' });
    expect(v.options.map((o) => o.decision)).toEqual(['approve', 'save_as_new', 'decline_use_append', 'decline']);
    expect(v.facts).toEqual([{ key: 'chat.confirm_fact_size', values: { chars: 3 } }, { key: 'chat.confirm_fact_replace', values: { chars: 12 } }]);
  });
});

describe('validators never let a malformed shape through', () => {
  it('accepts a terminal output only in its exact form', () => {
    fc.assert(
      fc.property(fc.anything(), (v) => {
        try {
          const out = validateTerminalOutput(v);
          expect(['completed', 'requires_action']).toContain(out.outcome);
          expect(out.tool_requests.every((r) => r.capability_id.includes('.') && r.call_id !== '')).toBe(true);
          if (out.outcome === 'requires_action') expect(out.tool_requests.length).toBeGreaterThan(0);
        } catch (e) {
          expect(e).toBeInstanceOf(ChatTurnOutputError);
        }
      }),
    );
    expect(() => validateTerminalOutput({ outcome: 'requires_action', response_text: '', tool_requests: [] })).toThrow(ChatTurnOutputError);
    expect(() => validateTerminalOutput({ outcome: 'completed', response_text: '', tool_requests: [{ call_id: 'a', capability_id: 'read', arguments: {} }] })).toThrow(/old tool name/);
  });

  it('accepts a server result shell of exactly five keys', () => {
    const shell = fc.record({
      error: fc.oneof(fc.constant(null), fc.record({ code: fc.string(), message: fc.string() })),
      output: fc.oneof(fc.constant(null), fc.dictionary(fc.string(), fc.jsonValue())),
      semantic_note: fc.oneof(fc.constant(null), fc.string()),
      status: fc.constantFrom('ok', 'partial', 'failed'),
      telemetry_ref: fc.oneof(fc.constant(null), fc.string()),
    });
    fc.assert(
      fc.property(shell, (s) => {
        expect(parseCapabilityShell(s).status).toBe(s.status);
      }),
    );
    fc.assert(
      fc.property(shell, fc.string({ minLength: 1 }), (s, extra) => {
        fc.pre(!(extra in s));
        expect(() => parseCapabilityShell({ ...s, [extra]: 1 })).toThrow(/drifted/);
      }),
    );
    fc.assert(fc.property(fc.anything(), (v) => {
      try {
        parseCapabilityShell(v);
      } catch (e) {
        expect(String(e)).toMatch(/drifted/);
      }
    }));
  });
});

describe('the schema subset', () => {
  const schemaOf = (v: unknown): Record<string, unknown> => {
    if (v === null) return { type: 'null' };
    if (Array.isArray(v)) return { type: 'array', minItems: v.length, ...(v.length ? { items: {} } : {}) };
    if (typeof v === 'object') {
      const o = v as Record<string, unknown>;
      return { type: 'object', required: Object.keys(o), additionalProperties: false, properties: Object.fromEntries(Object.entries(o).map(([k, x]) => [k, schemaOf(x)])) };
    }
    if (typeof v === 'number') return { type: Number.isInteger(v) ? 'integer' : 'number', minimum: v };
    if (typeof v === 'string') return { type: 'string', minLength: [...v].length, enum: [v] };
    return { type: typeof v };
  };
  it('accepts every value against the schema of its own shape, and never throws', () => {
    fc.assert(fc.property(fc.jsonValue(), (v) => {
      expect(validateAgainstSchema(schemaOf(v), v)).toEqual([]);
    }));
    fc.assert(fc.property(fc.anything(), fc.anything(), (schema, v) => {
      expect(Array.isArray(validateAgainstSchema(schema, v))).toBe(true);
    }));
  });
  it('names the path of a value that breaks it', () => {
    fc.assert(fc.property(fc.dictionary(fc.string({ minLength: 1 }).filter((k) => !k.includes('.')), fc.integer()), fc.string({ minLength: 1 }), (o, extra) => {
      fc.pre(!(extra in o) && extra !== '__proto__');
      const violations = validateAgainstSchema(schemaOf(o), { ...o, [extra]: 1 });
      expect(violations).toContain(`$: 不允许的字段 ${extra}`);
    }));
  });
});

describe('names that an object already has', () => {
  it('are neither capabilities, policies, known fields nor file types', async () => {
    const { isModelExposable } = await import('./contract');
    const { mimeTypeFor } = await import('../handlers/media');
    expect(['toString', 'constructor', '__proto__', 'valueOf'].some((id) => isModelExposable(id))).toBe(false);
    expect(validateAgainstSchema({ type: 'object', additionalProperties: false, properties: {} }, JSON.parse('{"valueOf": 1, "constructor": 2}'))).toEqual([
      '$: 不允许的字段 valueOf',
      '$: 不允许的字段 constructor',
    ]);
    expect(mimeTypeFor('x.constructor')).toBe('application/octet-stream');
    expect(() => catalogFromManifest([{ id: 'constructor', execution_locus: 'server', side_effects: 'read' }])).not.toThrow();
  });
});
