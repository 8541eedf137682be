import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import {
  SETTING_IDS, createSettingsValueEnvelope, openSettingsDocument, settingsDocumentValueKey, type SettingValue, type SettingsContext,
  type SettingsDocumentStore, type SettingsMutation,
} from '../../../platform/settings';
import { MemoryStore } from '../../../platform/storage';
import { effectiveSystemPrompt, type MemoryPersonaBundle } from '../../../workbench';
import { createMemoryPersonaRuntime } from './adapter';
import {
  CLAIM_VALUE, MARKER_VALUE, MEMORY_PERSONA_CLAIM_KEY, MemoryPersonaPromotionError, definitionOf, memoryMarkerKey, personaMarkerKey,
  promoteMemoryPersonaVault,
} from './adoption';
import { MemoryRetrievalController, PersonaController, createMemoryPersonaProjection, type ControllerAnswer } from './controllers';
import { DEFAULT_PERSONA_CONTENT } from './rules';
import {
  LegacyClaimError, PersonaResourceError, type ClaimAnswer, type ClaimObservation, type MemoryPersonaNativeClaimSession,
  type PersonaResourceCode, type PersonaVaultResourceSession,
} from './sessions';

// ---- an in-memory persona folder with failures on demand ---------------------------------

type Op = 'list' | 'read' | 'create' | 'write' | 'remove';

class FakeResources implements PersonaVaultResourceSession {
  readonly files = new Map<string, string>();
  private faults: { op: Op; code: PersonaResourceCode; after?: () => void }[] = [];
  constructor(readonly vaultId: string, files: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(files)) this.files.set(k, v);
  }
  failNext(op: Op, code: PersonaResourceCode, after?: () => void) {
    this.faults.push({ op, code, after });
  }
  private check(op: Op) {
    const i = this.faults.findIndex((f) => f.op === op);
    if (i < 0) return;
    const [f] = this.faults.splice(i, 1);
    f.after?.();
    throw new PersonaResourceError(f.code);
  }
  async list() {
    this.check('list');
    return [...this.files.keys()].sort();
  }
  async read(name: string) {
    this.check('read');
    if (!this.files.has(name)) throw new PersonaResourceError('persona-missing');
    return { name, content: this.files.get(name)! };
  }
  async createExclusive(name: string, content: string) {
    this.check('create');
    if ([...this.files.keys()].some((k) => k.toLowerCase() === name.toLowerCase())) throw new PersonaResourceError('persona-name-collision');
    this.files.set(name, content);
  }
  async writeExisting(name: string, content: string) {
    this.check('write');
    if (!this.files.has(name)) throw new PersonaResourceError('persona-missing');
    this.files.set(name, content);
  }
  async removeExisting(name: string) {
    this.check('remove');
    if (!this.files.delete(name)) throw new PersonaResourceError('persona-missing');
  }
}

class FakeClaim implements MemoryPersonaNativeClaimSession {
  claims = 0;
  constructor(readonly vaultId: string, private observation: ClaimObservation | Error) {}
  async inspect() {
    if (this.observation instanceof Error) throw this.observation;
    return this.observation;
  }
  async claim(): Promise<ClaimAnswer> {
    this.claims++;
    if (this.observation instanceof Error) throw this.observation;
    return this.observation === 'missing' ? 'created-self' : this.observation;
  }
}

// A settings store whose next saves fail.
class FaultyStore extends MemoryStore {
  failSaves = 0;
  onSave?: () => void;
  override async save() {
    this.onSave?.();
    if (this.failSaves > 0) {
      this.failSaves--;
      throw new Error('disk full');
    }
    return super.save();
  }
}

function recordingDocument(store = new FaultyStore()) {
  const doc = openSettingsDocument(store);
  const commits: SettingsMutation[][] = [];
  const recorded: SettingsDocumentStore = {
    get: (k) => doc.get(k),
    entries: () => doc.entries(),
    reloadFromDisk: () => doc.reloadFromDisk(),
    commit: async (batch) => {
      commits.push([...batch]);
      return doc.commit(batch);
    },
  };
  return { doc: recorded, store, commits };
}

const VAULT = 'vault-1';
const context: SettingsContext = { platform: 'windows', deviceId: 'local-device', vaultId: VAULT };
const modeKey = settingsDocumentValueKey(definitionOf(SETTING_IDS.memoryRetrievalMode), context)!;
const pointerKey = settingsDocumentValueKey(definitionOf(SETTING_IDS.personaActive), context)!;

// ---- adoption -------------------------------------------------------------------------------

describe('adoption of a Vault', () => {
  type Entry = 'valid' | 'missing' | 'invalid' | unknown;
  interface Row {
    markers: [Entry, Entry];
    mode: Entry; // 'valid' = "always"
    pointer: Entry | string; // 'valid' = "Zed"; another text = a pointer to that name
    claim: ClaimObservation | Error;
    files?: Record<string, string>;
    legacy?: Record<string, unknown>;
    answer: string | [string, string]; // a code, or [mode, persona]
    commit?: Record<string, unknown> | null; // the one commit, by key (null: no commit)
  }
  const FILES = { 'The Architect': 'Architect text', Editor: 'Editor text', Zed: 'Zed text' };
  const LEGACY = { memoryMode: 'off', activePrompt: 'Editor' };
  const adopted = (mode?: string, pointer?: string) => ({
    ...(mode ? { [modeKey]: { schemaVersion: 1, value: mode } } : {}),
    ...(pointer ? { [pointerKey]: { schemaVersion: 1, value: pointer } } : {}),
    [memoryMarkerKey(VAULT)]: MARKER_VALUE, [personaMarkerKey(VAULT)]: MARKER_VALUE, [MEMORY_PERSONA_CLAIM_KEY]: CLAIM_VALUE,
  });
  const lockFailed = new LegacyClaimError('legacy-claim-lock-failed');
  const ROWS: [string, Row][] = [
    ['first adoption inherits the legacy keys', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: 'missing', answer: ['off', 'Editor'], commit: adopted('off', 'Editor') }],
    ['…also when the claim is already its own', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: 'existing-self', answer: ['off', 'Editor'], commit: adopted('off', 'Editor') }],
    ["another Vault's claim starts from the defaults", { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: 'existing-other', answer: ['smart', 'The Architect'], commit: adopted('smart', 'The Architect') }],
    ['canonical values win over the legacy keys', { markers: ['missing', 'missing'], mode: 'valid', pointer: 'valid', claim: 'missing', answer: ['always', 'Zed'], commit: adopted() }],
    ['a valid mode with no pointer takes the legacy persona', { markers: ['missing', 'missing'], mode: 'valid', pointer: 'missing', claim: 'missing', answer: ['always', 'Editor'], commit: adopted(undefined, 'Editor') }],
    ['a valid pointer with no mode takes the legacy mode', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'valid', claim: 'existing-self', answer: ['off', 'Zed'], commit: adopted('off') }],
    ['a pointer to a missing persona falls back to the legacy one', { markers: ['missing', 'missing'], mode: 'valid', pointer: 'Gone', claim: 'missing', answer: ['always', 'Editor'], commit: adopted(undefined, 'Editor') }],
    ['an invalid legacy persona name takes the fallback', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: 'missing', legacy: { memoryMode: 'bogus', activePrompt: 'a/b' }, answer: ['smart', 'The Architect'], commit: adopted('smart', 'The Architect') }],
    ['the fallback is the first name in NFC order without The Architect', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: 'existing-other', files: { Zulu: 'z', 'E\u0301cole': 'e', Alpha: 'a' }, answer: ['smart', 'Alpha'], commit: adopted('smart', 'Alpha') }],
    ['an empty folder gets The Architect', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: 'existing-other', files: {}, answer: ['smart', 'The Architect'], commit: adopted('smart', 'The Architect') }],
    ['first adoption with an invalid mode entry', { markers: ['missing', 'missing'], mode: 'invalid', pointer: 'missing', claim: 'missing', answer: 'adoption-canonical-inconsistent', commit: null }],
    ['first adoption with an invalid pointer entry', { markers: ['missing', 'missing'], mode: 'valid', pointer: 'invalid', claim: 'missing', answer: 'adoption-canonical-inconsistent', commit: null }],
    ['a claim that cannot be taken', { markers: ['missing', 'missing'], mode: 'missing', pointer: 'missing', claim: lockFailed, answer: 'adoption-failed', commit: null }],
    ['adopted before, consistent', { markers: ['valid', 'valid'], mode: 'valid', pointer: 'valid', claim: 'existing-self', answer: ['always', 'Zed'], commit: null }],
    ["adopted before, the claim is another Vault's", { markers: ['valid', 'valid'], mode: 'valid', pointer: 'valid', claim: 'existing-other', answer: ['always', 'Zed'], commit: null }],
    ['adopted before, but no claim exists', { markers: ['valid', 'valid'], mode: 'valid', pointer: 'valid', claim: 'missing', answer: 'adoption-claim-inconsistent', commit: null }],
    ['adopted before, the claim cannot be read', { markers: ['valid', 'valid'], mode: 'valid', pointer: 'valid', claim: lockFailed, answer: 'adoption-failed', commit: null }],
    ['adopted before, the mode entry is missing', { markers: ['valid', 'valid'], mode: 'missing', pointer: 'valid', claim: 'existing-self', answer: 'adoption-canonical-inconsistent', commit: null }],
    ['adopted before, the pointer entry is invalid', { markers: ['valid', 'valid'], mode: 'valid', pointer: 'invalid', claim: 'existing-self', answer: 'adoption-canonical-inconsistent', commit: null }],
    ['adopted before, the persona is gone', { markers: ['valid', 'valid'], mode: 'valid', pointer: 'Gone', claim: 'existing-self', answer: 'adoption-canonical-inconsistent', commit: null }],
    ['one marker valid, the other missing', { markers: ['valid', 'missing'], mode: 'valid', pointer: 'valid', claim: 'existing-self', answer: 'adoption-marker-inconsistent', commit: null }],
    ['an invalid memory marker', { markers: [{ schemaVersion: 1, migrated: false }, 'valid'], mode: 'valid', pointer: 'valid', claim: 'existing-self', answer: 'adoption-marker-inconsistent', commit: null }],
    ['an invalid persona marker next to a missing one', { markers: ['missing', { schemaVersion: 1, migrated: true, extra: 1 }], mode: 'missing', pointer: 'missing', claim: 'missing', answer: 'adoption-marker-inconsistent', commit: null }],
  ];

  it.each(ROWS)('%s', async (_name, row) => {
    const { doc, store, commits } = recordingDocument();
    const put = (k: string, v: unknown) => store.values.set(k, v);
    for (const [k, v] of Object.entries(row.legacy ?? LEGACY)) put(k, v);
    const marker = (m: Entry, key: string) => {
      if (m === 'valid') put(key, { ...MARKER_VALUE });
      else if (m !== 'missing') put(key, m);
    };
    marker(row.markers[0], memoryMarkerKey(VAULT));
    marker(row.markers[1], personaMarkerKey(VAULT));
    const entry = (e: Entry | string, key: string, valid: string) => {
      if (e === 'valid') put(key, createSettingsValueEnvelope(valid));
      else if (e === 'invalid') put(key, { schemaVersion: 1, value: 'not/valid' });
      else if (typeof e === 'string' && e !== 'missing') put(key, createSettingsValueEnvelope(e));
    };
    entry(row.mode, modeKey, 'always');
    entry(row.pointer, pointerKey, 'Zed');
    const resources = new FakeResources(VAULT, row.files ?? FILES);
    const claim = new FakeClaim(VAULT, row.claim);
    const seen = new Map<string, SettingValue | undefined>();
    const got = await promoteMemoryPersonaVault(doc, context, { vaultId: VAULT, resources, legacyClaim: claim }, seen).then(
      (b) => [b.memoryMode, b.activePrompt, b.systemPrompt, b.personaAuthorityState],
      (e: MemoryPersonaPromotionError) => e.code,
    );
    if (typeof row.answer === 'string') {
      expect(got).toBe(row.answer);
    } else {
      const [mode, persona] = row.answer;
      expect(got).toEqual([mode, persona, resources.files.get(persona), 'ready']);
      // The Vault's runtime starts from what the adoption saw and wrote, reading neither entry again.
      const reads: string[] = [];
      const counting: SettingsDocumentStore = { ...doc, get: (k) => (reads.push(k), doc.get(k)) };
      const primed = await createMemoryPersonaRuntime(counting, context, seen);
      expect(reads).toEqual([]);
      expect(primed.getSnapshot().values).toEqual((await createMemoryPersonaRuntime(doc, context)).getSnapshot().values);
      await primed.switchContext(context);
      expect(reads.sort()).toEqual([modeKey, pointerKey].sort());
    }
    if (row.commit === null) expect(commits).toEqual([]);
    else {
      expect(commits).toHaveLength(1);
      expect(Object.fromEntries(commits[0].map((m) => [m.key, m.type === 'set' ? m.value : undefined]))).toEqual(row.commit);
    }
    if (row.answer === 'adoption-failed') expect((await promoteMemoryPersonaVault(doc, context, { vaultId: VAULT, resources, legacyClaim: claim }).catch((e) => e)).retryable).toBe(true);
  });

  it('refuses a context of another Vault, and creates The Architect with its default text', async () => {
    const { doc } = recordingDocument();
    const resources = new FakeResources(VAULT, {});
    const session = { vaultId: VAULT, resources, legacyClaim: new FakeClaim(VAULT, 'existing-other') };
    expect((await promoteMemoryPersonaVault(doc, { ...context, vaultId: 'other' }, session).catch((e) => e)).code).toBe('vault-context-stale');
    expect((await promoteMemoryPersonaVault(doc, { platform: 'windows', deviceId: 'd' }, session).catch((e) => e)).code).toBe('vault-context-stale');
    await promoteMemoryPersonaVault(doc, context, session);
    expect(resources.files.get('The Architect')).toBe(DEFAULT_PERSONA_CONTENT);
  });
});

// ---- the controllers ----------------------------------------------------------------------------

async function rig(files: Record<string, string> = { 'The Architect': 'A', Editor: 'E', Zed: 'Z' }, active = 'The Architect', mode = 'smart') {
  const { doc, store } = recordingDocument();
  store.values.set(modeKey, createSettingsValueEnvelope(mode));
  store.values.set(pointerKey, createSettingsValueEnvelope(active));
  const runtime = await createMemoryPersonaRuntime(doc, context);
  const resources = new FakeResources(VAULT, files);
  let shown: MemoryPersonaBundle = { memoryMode: mode, activePrompt: active, systemPrompt: files[active] ?? '', personaAuthorityState: 'ready' };
  const flags = { current: true, applyThrows: 0 };
  const projection = createMemoryPersonaProjection((b) => {
    if (flags.applyThrows > 0 && b.personaAuthorityState === 'ready') {
      flags.applyThrows--;
      throw new Error('apply failed');
    }
    shown = b;
  });
  projection.applyBundle(shown);
  const persona = new PersonaController({ runtime, document: doc, context, resources, isCurrent: () => flags.current, applyBundle: projection.applyBundle });
  const memory = new MemoryRetrievalController({ runtime, applyMemoryMode: projection.applyMemoryMode, recoverBundle: () => persona.recover() });
  const stored = async () => {
    const pointer = (await doc.get(pointerKey)) as { value?: string } | undefined;
    const m = (await doc.get(modeKey)) as { value?: string } | undefined;
    return { mode: m?.value, persona: pointer?.value, files: Object.fromEntries(resources.files) };
  };
  return { persona, memory, resources, store, flags, stored, shown: () => shown };
}

type Rig = Awaited<ReturnType<typeof rig>>;

describe('the persona controller', () => {
  // (operation, failing step) → answer, durable, what is stored, what is shown
  interface Case {
    op: (c: Rig) => Promise<ControllerAnswer>;
    fault?: (c: Rig) => void;
    answer: string; // status, or error code
    durable?: string;
    persona: string; // stored pointer afterwards
    files?: string[]; // stored persona names afterwards
    shown: [string, string, string]; // name, prompt, state
  }
  const BASE = ['Editor', 'The Architect', 'Zed'];
  const CASES: [string, Case][] = [
    ['select', { op: (c) => c.persona.select('Editor'), answer: 'committed', persona: 'Editor', shown: ['Editor', 'E', 'ready'] }],
    ['select a missing persona', { op: (c) => c.persona.select('Gone'), answer: 'persona-missing', durable: 'unchanged', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
    ['select an invalid name', { op: (c) => c.persona.select('CON'), answer: 'invalid-persona-name', durable: 'unchanged', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
    ['select, the pointer write fails', { op: (c) => c.persona.select('Editor'), fault: (c) => void (c.store.failSaves = 1), answer: 'write-failed', durable: 'unchanged', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
    ['select, the apply fails', { op: (c) => c.persona.select('Editor'), fault: (c) => void (c.flags.applyThrows = 1), answer: 'persisted-reloaded', persona: 'Editor', shown: ['Editor', 'E', 'ready'] }],
    ['select, the Vault switched meanwhile', { op: (c) => { c.store.onSave = () => void (c.flags.current = false); return c.persona.select('Editor'); }, answer: 'vault-context-stale', durable: 'changed-projection-stale', persona: 'Editor', shown: ['', '', 'poisoned'] }],
    ['create', { op: (c) => c.persona.create('New', 'N'), answer: 'committed', persona: 'New', files: [...BASE, 'New'].sort(), shown: ['New', 'N', 'ready'] }],
    ['create a name taken in another case', { op: (c) => c.persona.create('editor', 'x'), answer: 'persona-name-collision', durable: 'unchanged', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
    ['create, the write of the file fails', { op: (c) => c.persona.create('New', 'N'), fault: (c) => c.resources.failNext('create', 'resource-write-failed'), answer: 'resource-unavailable', durable: 'unchanged', persona: 'The Architect', files: BASE, shown: ['The Architect', 'A', 'ready'] }],
    ['create, the pointer write fails: the new file goes again', { op: (c) => c.persona.create('New', 'N'), fault: (c) => void (c.store.failSaves = 1), answer: 'write-failed', durable: 'unchanged', persona: 'The Architect', files: BASE, shown: ['The Architect', 'A', 'ready'] }],
    ['create, the pointer write and the clean-up fail', { op: (c) => c.persona.create('New', 'N'), fault: (c) => { c.store.failSaves = 1; c.resources.failNext('remove', 'resource-remove-failed'); }, answer: 'write-failed', durable: 'partial-cleanup', persona: 'The Architect', files: [...BASE, 'New'].sort(), shown: ['The Architect', 'A', 'ready'] }],
    ['edit the active persona', { op: (c) => c.persona.edit('The Architect', 'A2'), answer: 'committed', persona: 'The Architect', shown: ['The Architect', 'A2', 'ready'] }],
    ['edit another persona: the shown prompt stays', { op: (c) => c.persona.edit('Zed', 'Z2'), answer: 'committed', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
    ['edit, the file changed on disk meanwhile', { op: (c) => c.persona.edit('The Architect', 'A2'), fault: (c) => c.resources.failNext('write', 'resource-changed', () => c.resources.files.set('The Architect', 'theirs')), answer: 'resource-changed', durable: 'partial-cleanup', persona: 'The Architect', shown: ['The Architect', 'theirs', 'ready'] }],
    ['edit, the file changed on disk to the same text', { op: (c) => c.persona.edit('The Architect', 'A2'), fault: (c) => c.resources.failNext('write', 'resource-changed', () => c.resources.files.set('The Architect', 'A2')), answer: 'persisted-reloaded', persona: 'The Architect', shown: ['The Architect', 'A2', 'ready'] }],
    ['edit, the write fails and the refresh too', { op: (c) => c.persona.edit('The Architect', 'A2'), fault: (c) => { c.resources.failNext('write', 'resource-write-failed'); c.resources.failNext('read', 'resource-read-failed'); }, answer: 'authority-poisoned', persona: 'The Architect', shown: ['', '', 'poisoned'] }],
    ['delete a persona that is not active', { op: (c) => c.persona.delete('Zed'), answer: 'committed', persona: 'The Architect', files: ['Editor', 'The Architect'], shown: ['The Architect', 'A', 'ready'] }],
    ['delete the active persona: the first other listed takes over', { op: (c) => c.persona.delete('The Architect'), answer: 'committed', persona: 'Editor', files: ['Editor', 'Zed'], shown: ['Editor', 'E', 'ready'] }],
    ['delete the active persona, its file cannot be removed', { op: (c) => c.persona.delete('The Architect'), fault: (c) => c.resources.failNext('remove', 'resource-remove-failed'), answer: 'committed-cleanup-pending', persona: 'Editor', files: BASE, shown: ['Editor', 'E', 'ready'] }],
    ['delete the active persona, the pointer write fails', { op: (c) => c.persona.delete('The Architect'), fault: (c) => void (c.store.failSaves = 1), answer: 'write-failed', durable: 'unchanged', persona: 'The Architect', files: BASE, shown: ['The Architect', 'A', 'ready'] }],
    ['rename the active persona', { op: (c) => c.persona.rename('The Architect', 'Planner'), answer: 'committed', persona: 'Planner', files: ['Editor', 'Planner', 'Zed'], shown: ['Planner', 'A', 'ready'] }],
    ['rename another persona, the old file stays', { op: (c) => c.persona.rename('Zed', 'Yak'), fault: (c) => c.resources.failNext('remove', 'resource-remove-failed'), answer: 'committed-cleanup-pending', persona: 'The Architect', files: [...BASE, 'Yak'].sort(), shown: ['The Architect', 'A', 'ready'] }],
    ['reset', { op: (c) => c.persona.reset(), answer: 'committed', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
    ['reset, the commit fails', { op: async (c) => { await c.persona.select('Zed'); c.store.failSaves = 1; return c.persona.reset(); }, answer: 'write-failed', durable: 'unchanged', persona: 'Zed', shown: ['Zed', 'Z', 'ready'] }],
    ['recover', { op: (c) => c.persona.recover(), answer: 'persisted-reloaded', persona: 'The Architect', shown: ['The Architect', 'A', 'ready'] }],
  ];

  it.each(CASES)('%s', async (_name, k) => {
    const c = await rig();
    k.fault?.(c);
    const r = await k.op(c);
    expect(r.ok ? r.status : r.error).toBe(k.answer);
    if (k.durable) expect(r.ok ? null : r.durable).toBe(k.durable);
    const s = await c.stored();
    expect(s.persona).toBe(k.persona);
    expect(Object.keys(s.files).sort()).toEqual(k.files ?? BASE);
    const shown = c.shown();
    expect([shown.activePrompt, shown.systemPrompt, shown.personaAuthorityState]).toEqual(k.shown);
  });

  it('refuses to delete the only persona, and a poisoned controller refuses everything but recover', async () => {
    const one = await rig({ Solo: 'S' }, 'Solo');
    expect(await one.persona.delete('Solo')).toMatchObject({ ok: false, error: 'last-persona-delete-forbidden', durable: 'unchanged' });
    expect(one.resources.files.has('Solo')).toBe(true);
    const c = await rig();
    c.resources.failNext('write', 'resource-write-failed');
    c.resources.failNext('read', 'resource-read-failed');
    await c.persona.edit('The Architect', 'x');
    expect(c.persona.poisoned).toBe(true);
    expect(await c.persona.select('Editor')).toMatchObject({ ok: false, error: 'authority-poisoned', durable: 'unchanged' });
    expect(await c.persona.recover()).toEqual({ ok: true, status: 'persisted-reloaded' });
    expect(c.persona.poisoned).toBe(false);
    expect(c.shown().personaAuthorityState).toBe('ready');
  });

  it('the memory mode: committed, or what storage holds after a failed write', async () => {
    const c = await rig();
    expect(await c.memory.setMode('always')).toEqual({ ok: true, status: 'committed' });
    expect(c.shown()).toMatchObject({ memoryMode: 'always', activePrompt: 'The Architect', personaAuthorityState: 'ready' });
    expect(await c.memory.setMode('loud')).toMatchObject({ ok: false, error: 'invalid-memory-mode', durable: 'unchanged' });
    c.store.failSaves = 1;
    expect(await c.memory.setMode('off')).toMatchObject({ ok: false, error: 'write-failed', durable: 'unchanged' });
    expect((await c.stored()).mode).toBe('always');
    expect(c.shown()).toMatchObject({ memoryMode: 'always', personaAuthorityState: 'ready' });
  });

  it('after any sequence of operations with failures, the shown persona is the stored one, or none is sent', async () => {
    const name = fc.constantFrom('The Architect', 'Editor', 'Zed', 'New', 'Other');
    const op = fc.oneof(
      fc.record({ k: fc.constant('select' as const), a: name }),
      fc.record({ k: fc.constant('create' as const), a: name, b: fc.string({ maxLength: 4 }) }),
      fc.record({ k: fc.constant('edit' as const), a: name, b: fc.string({ maxLength: 4 }) }),
      fc.record({ k: fc.constant('delete' as const), a: name }),
      fc.record({ k: fc.constant('rename' as const), a: name, b: name }),
      fc.record({ k: fc.constant('duplicate' as const), a: name, b: name }),
      fc.record({ k: fc.constant('reset' as const) }),
      fc.record({ k: fc.constant('recover' as const) }),
      fc.record({ k: fc.constant('mode' as const), a: fc.constantFrom('always', 'smart', 'off') }),
    );
    const fault = fc.option(
      fc.oneof(
        fc.record({ kind: fc.constant('resource' as const), op: fc.constantFrom<Op>('list', 'read', 'create', 'write', 'remove'), code: fc.constantFrom<PersonaResourceCode>('resource-changed', 'resource-read-failed', 'resource-write-failed', 'permission-denied') }),
        fc.record({ kind: fc.constant('save' as const) }),
        fc.record({ kind: fc.constant('apply' as const) }),
      ),
      { freq: 2 },
    );
    await fc.assert(
      fc.asyncProperty(fc.array(fc.tuple(op, fault), { maxLength: 12 }), async (steps) => {
        const c = await rig();
        for (const [o, f] of steps) {
          if (f?.kind === 'resource') c.resources.failNext(f.op, f.code);
          if (f?.kind === 'save') c.store.failSaves = 1;
          if (f?.kind === 'apply') c.flags.applyThrows = 1;
          switch (o.k) {
            case 'select': await c.persona.select(o.a); break;
            case 'create': await c.persona.create(o.a, o.b); break;
            case 'edit': await c.persona.edit(o.a, o.b); break;
            case 'delete': await c.persona.delete(o.a); break;
            case 'rename': await c.persona.rename(o.a, o.b); break;
            case 'duplicate': await c.persona.duplicate(o.a, o.b); break;
            case 'reset': await c.persona.reset(); break;
            case 'recover': await c.persona.recover(); break;
            case 'mode': await c.memory.setMode(o.a); break;
          }
          // faults not used by this step must not carry over into the next one
          c.resources['faults'].length = 0;
          c.store.failSaves = 0;
          c.flags.applyThrows = 0;
          const shown = c.shown();
          if (shown.personaAuthorityState === 'ready') {
            const s = await c.stored();
            expect(shown.activePrompt).toBe(s.persona);
            expect(shown.systemPrompt).toBe(s.files[s.persona!]);
          } else {
            expect(['recovering', 'poisoned']).toContain(shown.personaAuthorityState);
            expect(effectiveSystemPrompt(shown)).toBe('');
          }
        }
      }),
      { numRuns: 150 },
    );
  });
});
