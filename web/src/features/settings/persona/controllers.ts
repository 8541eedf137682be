// The two controllers that change a Vault's memory persona. Before touching
// storage the shown state becomes `recovering` (chat sends no persona); every
// failure either shows the stored state again or marks the state `poisoned`, so
// the window never shows a persona that is not stored. Each answer says whether
// durable state is unchanged, partly cleaned up, or changed while what is shown
// may be stale.
import {
  SETTING_IDS, createSettingsValueEnvelope, type SettingWriteResult, type SettingsContext, type SettingsDocumentStore,
  type SettingsSnapshot,
} from '../../../platform/settings';
import type { MemoryPersonaBundle } from '../../../workbench';
import { canonicalKeys } from './adoption';
import { DEFAULT_PERSONA_CONTENT, DEFAULT_PERSONA_NAME, isValidPersonaName, validateMemoryRetrievalMode } from './rules';
import { PersonaResourceError, type PersonaVaultResourceSession } from './sessions';

export type Durable = 'unchanged' | 'partial-cleanup' | 'changed-projection-stale';
export type ControllerStatus = 'committed' | 'persisted-reloaded' | 'persisted-reconciled-external' | 'committed-cleanup-pending';
export type ControllerAnswer =
  | { ok: true; status: ControllerStatus }
  | { ok: false; error: string; retryable: boolean; durable: Durable };

export interface PersonaRuntime {
  getSnapshot(): SettingsSnapshot;
  setResourcePointer(id: string, value: unknown): Promise<SettingWriteResult>;
  setPreference(id: string, value: unknown): Promise<SettingWriteResult>;
  switchContext(context: SettingsContext): Promise<void>;
}

export interface PersonaControllerOptions {
  runtime: PersonaRuntime;
  document: SettingsDocumentStore;
  context: SettingsContext;
  resources: PersonaVaultResourceSession;
  isCurrent: () => boolean;
  applyBundle: (bundle: MemoryPersonaBundle) => void;
}

const ok = (status: ControllerStatus): ControllerAnswer => ({ ok: true, status });
const fail = (error: string, durable: Durable = 'unchanged', retryable = false): ControllerAnswer => ({ ok: false, error, retryable, durable });
const POISONED = (): ControllerAnswer => fail('authority-poisoned', 'changed-projection-stale');
const KEPT_CODES: ReadonlySet<string> = new Set(['vault-context-stale', 'invalid-persona-name', 'persona-missing', 'persona-name-collision', 'permission-denied', 'resource-changed']);

// A session failure in the controller's terms.
function mapped(e: unknown): { error: string; retryable: boolean } {
  if (e instanceof PersonaResourceError) {
    return KEPT_CODES.has(e.code) ? { error: e.code, retryable: e.retryable } : { error: 'resource-unavailable', retryable: e.retryable };
  }
  return { error: 'resource-unavailable', retryable: true };
}
const codeOf = (e: unknown) => (e instanceof PersonaResourceError ? e.code : 'resource-io-failed');

class Stale extends Error {}

function valueOf(s: SettingsSnapshot, id: string): unknown {
  const p = s.values[id];
  return p && p.type === 'value' ? p.value : undefined;
}

export class PersonaController {
  private isPoisoned = false;
  constructor(private readonly o: PersonaControllerOptions) {}

  get poisoned(): boolean {
    return this.isPoisoned;
  }

  // ---- what is stored ----------------------------------------------------------

  private activeName(): string {
    const v = valueOf(this.o.runtime.getSnapshot(), SETTING_IDS.personaActive);
    return isValidPersonaName(v) ? v : '';
  }

  private currentMode(): string {
    const v = valueOf(this.o.runtime.getSnapshot(), SETTING_IDS.memoryRetrievalMode);
    try {
      return validateMemoryRetrievalMode(v);
    } catch {
      return 'smart';
    }
  }

  private current(): void {
    if (!this.o.isCurrent()) throw new Stale();
  }

  private show(name: string, prompt: string, state: MemoryPersonaBundle['personaAuthorityState']): void {
    this.o.applyBundle({ memoryMode: this.currentMode(), activePrompt: name, systemPrompt: prompt, personaAuthorityState: state });
  }

  private poison(): void {
    this.isPoisoned = true;
    try {
      this.show('', '', 'poisoned');
    } catch {
      // nothing more can be shown
    }
  }

  // ---- common steps ------------------------------------------------------------

  private begin(): ControllerAnswer | null {
    if (this.isPoisoned) return fail('authority-poisoned');
    if (!this.o.isCurrent()) return fail('vault-context-stale');
    try {
      this.show('', '', 'recovering');
    } catch {
      return fail('projection-reload-required', 'unchanged', true);
    }
    return null;
  }

  private async showActive(): Promise<void> {
    const name = this.activeName();
    const { content } = await this.o.resources.read(name);
    this.current();
    this.show(name, content, 'ready');
  }

  private async reload(): Promise<boolean> {
    try {
      await this.o.document.reloadFromDisk();
      this.current();
      await this.o.runtime.switchContext(this.o.context);
      this.current();
      await this.showActive();
      this.isPoisoned = false;
      return true;
    } catch {
      this.poison();
      return false;
    }
  }

  private async refresh(): Promise<boolean> {
    try {
      this.current();
      await this.showActive();
      return true;
    } catch {
      this.poison();
      return false;
    }
  }

  private async resourceFailure(e: unknown): Promise<ControllerAnswer> {
    if (codeOf(e) === 'resource-changed') return (await this.reload()) ? fail('resource-changed', 'partial-cleanup', true) : POISONED();
    const m = mapped(e);
    return (await this.refresh()) ? fail(m.error, 'unchanged', m.retryable) : fail('authority-poisoned');
  }

  // After a pointer write or an apply that failed: what does storage say now?
  private async outcome(target: string, before: string, retryable: boolean, created?: string): Promise<ControllerAnswer> {
    if (!(await this.reload())) return POISONED();
    const now = this.activeName();
    if (now === target) return ok('persisted-reloaded');
    if (now === before) {
      if (created !== undefined) {
        try {
          await this.o.resources.removeExisting(created);
        } catch {
          return fail('write-failed', 'partial-cleanup', retryable);
        }
      }
      return fail('write-failed', 'unchanged', retryable);
    }
    return ok('persisted-reconciled-external');
  }

  // Points to `target` and shows it; answers null when it landed and shows.
  private async point(target: string, content: string, before: string, created?: string): Promise<ControllerAnswer | null> {
    const w = await this.o.runtime.setResourcePointer(SETTING_IDS.personaActive, target).catch(
      () => ({ ok: false, retryable: true }) as const,
    );
    if (!w.ok) return this.outcome(target, before, w.retryable, created);
    if (!this.o.isCurrent()) {
      this.poison();
      return fail('vault-context-stale', 'changed-projection-stale');
    }
    try {
      this.show(target, content, 'ready');
    } catch {
      return this.outcome(target, before, true, created);
    }
    return null;
  }

  private async removeAfter(name: string, status: ControllerStatus): Promise<ControllerAnswer> {
    try {
      await this.o.resources.removeExisting(name);
    } catch {
      return ok('committed-cleanup-pending');
    }
    return ok(status);
  }

  // ---- operations ---------------------------------------------------------------

  async select(name: string): Promise<ControllerAnswer> {
    if (!isValidPersonaName(name)) return fail('invalid-persona-name');
    const before = this.activeName();
    let content: string;
    try {
      content = (await this.o.resources.read(name)).content;
    } catch (e) {
      const m = mapped(e);
      return fail(m.error, 'unchanged', m.retryable);
    }
    const refused = this.begin();
    if (refused) return refused;
    return (await this.point(name, content, before)) ?? ok('committed');
  }

  async create(name: string, content: string): Promise<ControllerAnswer> {
    if (!isValidPersonaName(name) || typeof content !== 'string') return fail('invalid-persona-name');
    const before = this.activeName();
    const refused = this.begin();
    if (refused) return refused;
    try {
      await this.o.resources.createExclusive(name, content);
    } catch (e) {
      return this.resourceFailure(e);
    }
    if (!this.o.isCurrent()) {
      this.poison();
      return fail('vault-context-stale', 'partial-cleanup');
    }
    return (await this.point(name, content, before, name)) ?? ok('committed');
  }

  async duplicate(source: string, name: string): Promise<ControllerAnswer> {
    if (!isValidPersonaName(source) || !isValidPersonaName(name)) return fail('invalid-persona-name');
    let content: string;
    try {
      content = (await this.o.resources.read(source)).content;
    } catch (e) {
      const m = mapped(e);
      return fail(m.error, 'unchanged', m.retryable);
    }
    return this.create(name, content);
  }

  async edit(name: string, content: string): Promise<ControllerAnswer> {
    if (!isValidPersonaName(name) || typeof content !== 'string') return fail('invalid-persona-name');
    const refused = this.begin();
    if (refused) return refused;
    try {
      await this.o.resources.writeExisting(name, content);
    } catch (e) {
      if (codeOf(e) !== 'resource-changed') return this.resourceFailure(e);
      if (!(await this.reload())) return POISONED();
      if (this.activeName() === name) {
        const now = await this.o.resources.read(name).then((r) => r.content, () => null);
        if (now === content) return ok('persisted-reloaded');
      }
      return fail('resource-changed', 'partial-cleanup', true);
    }
    if (!this.o.isCurrent()) {
      this.poison();
      return fail('vault-context-stale', 'changed-projection-stale');
    }
    if (this.activeName() !== name) return (await this.refresh()) ? ok('committed') : POISONED();
    try {
      this.show(name, content, 'ready');
    } catch {
      return (await this.reload()) ? ok('persisted-reloaded') : POISONED();
    }
    return ok('committed');
  }

  async delete(name: string): Promise<ControllerAnswer> {
    if (!isValidPersonaName(name)) return fail('invalid-persona-name');
    let names: string[];
    try {
      names = await this.o.resources.list();
    } catch (e) {
      const m = mapped(e);
      return fail(m.error, 'unchanged', m.retryable);
    }
    const active = this.activeName();
    if (name !== active) {
      const refused = this.begin();
      if (refused) return refused;
      try {
        await this.o.resources.removeExisting(name);
      } catch (e) {
        return this.resourceFailure(e);
      }
      return (await this.refresh()) ? ok('committed') : POISONED();
    }
    const replacement = names.find((n) => n !== name);
    if (replacement === undefined) return fail('last-persona-delete-forbidden');
    let content: string;
    try {
      content = (await this.o.resources.read(replacement)).content;
    } catch (e) {
      const m = mapped(e);
      return fail(m.error, 'unchanged', m.retryable);
    }
    const refused = this.begin();
    if (refused) return refused;
    const pointed = await this.point(replacement, content, active);
    if (pointed && !(pointed.ok && pointed.status === 'persisted-reloaded')) return pointed;
    return this.removeAfter(name, pointed ? 'persisted-reloaded' : 'committed');
  }

  async rename(from: string, to: string): Promise<ControllerAnswer> {
    if (!isValidPersonaName(from) || !isValidPersonaName(to)) return fail('invalid-persona-name');
    const active = this.activeName();
    let content: string;
    try {
      content = (await this.o.resources.read(from)).content;
    } catch (e) {
      const m = mapped(e);
      return fail(m.error, 'unchanged', m.retryable);
    }
    const refused = this.begin();
    if (refused) return refused;
    try {
      await this.o.resources.createExclusive(to, content);
    } catch (e) {
      return this.resourceFailure(e);
    }
    if (from !== active) {
      let removed = true;
      try {
        await this.o.resources.removeExisting(from);
      } catch {
        removed = false;
      }
      if (!(await this.refresh())) return POISONED();
      return ok(removed ? 'committed' : 'committed-cleanup-pending');
    }
    const pointed = await this.point(to, content, active, to);
    if (pointed && !(pointed.ok && pointed.status === 'persisted-reloaded')) return pointed;
    return this.removeAfter(from, pointed ? 'persisted-reloaded' : 'committed');
  }

  async recover(): Promise<ControllerAnswer> {
    return (await this.reload()) ? ok('persisted-reloaded') : POISONED();
  }

  async reset(): Promise<ControllerAnswer> {
    let names: string[];
    try {
      names = await this.o.resources.list();
    } catch (e) {
      const m = mapped(e);
      return fail(m.error, 'unchanged', m.retryable);
    }
    const target = names.includes(DEFAULT_PERSONA_NAME) ? DEFAULT_PERSONA_NAME : (names[0] ?? DEFAULT_PERSONA_NAME);
    const beforeMode = this.currentMode();
    const beforeName = this.activeName();
    const refused = this.begin();
    if (refused) return refused;
    let content: string;
    try {
      if (names.length === 0) {
        await this.o.resources.createExclusive(DEFAULT_PERSONA_NAME, DEFAULT_PERSONA_CONTENT).catch((e) => {
          if (codeOf(e) !== 'persona-name-collision') throw e;
        });
      }
      content = (await this.o.resources.read(target)).content;
    } catch (e) {
      return this.resourceFailure(e);
    }
    const keys = canonicalKeys(this.o.context);
    if (!keys) {
      this.poison();
      return fail('vault-context-unbound');
    }
    try {
      await this.o.document.commit([
        { type: 'set', key: keys.mode, value: createSettingsValueEnvelope('smart') },
        { type: 'set', key: keys.pointer, value: createSettingsValueEnvelope(target) },
      ]);
      await this.o.runtime.switchContext(this.o.context);
      this.current();
      this.o.applyBundle({ memoryMode: 'smart', activePrompt: target, systemPrompt: content, personaAuthorityState: 'ready' });
      return ok('committed');
    } catch {
      if (!(await this.reload())) return POISONED();
      const mode = this.currentMode();
      const name = this.activeName();
      if (mode === 'smart' && name === target) return ok('persisted-reloaded');
      if (mode === beforeMode && name === beforeName) return fail('write-failed', 'unchanged', true);
      return ok('persisted-reconciled-external');
    }
  }
}

export interface MemoryRetrievalControllerOptions {
  runtime: PersonaRuntime;
  applyMemoryMode: (mode: string) => void;
  recoverBundle: () => Promise<ControllerAnswer>;
}

export class MemoryRetrievalController {
  constructor(private readonly o: MemoryRetrievalControllerOptions) {}

  private storedMode(): unknown {
    return valueOf(this.o.runtime.getSnapshot(), SETTING_IDS.memoryRetrievalMode);
  }

  async setMode(mode: string): Promise<ControllerAnswer> {
    try {
      validateMemoryRetrievalMode(mode);
    } catch {
      return fail('invalid-memory-mode');
    }
    const previous = this.storedMode();
    const w = await this.o.runtime.setPreference(SETTING_IDS.memoryRetrievalMode, mode).catch(() => ({ ok: false, retryable: true }) as const);
    if (w.ok) {
      try {
        this.o.applyMemoryMode(mode);
        return ok('committed');
      } catch {
        // shown below from what is stored
      }
    }
    const recovered = await this.o.recoverBundle();
    if (!recovered.ok) return recovered;
    const now = this.storedMode();
    if (now === mode) return ok('persisted-reloaded');
    if (now === previous) return fail('write-failed', 'unchanged', w.ok ? true : w.retryable);
    return ok('persisted-reconciled-external');
  }
}

// What the host shows: the bundle the persona controller applied last, with the
// mode the memory controller set.
export function createMemoryPersonaProjection(apply: (bundle: MemoryPersonaBundle) => void) {
  let last: MemoryPersonaBundle | null = null;
  return {
    applyBundle(bundle: MemoryPersonaBundle) {
      apply(bundle);
      last = bundle;
    },
    applyMemoryMode(mode: string) {
      const next = last ? { ...last, memoryMode: mode } : { memoryMode: mode, activePrompt: '', systemPrompt: '', personaAuthorityState: 'unbound' };
      apply(next);
      last = next;
    },
    last: () => last,
  };
}
