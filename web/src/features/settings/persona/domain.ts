// The memory persona domain handed to the settings entry: for each Vault the
// entry prepares, it adopts the Vault's memory persona and builds the persona and
// memory retrieval controllers, bound to that Vault's context.
import type { MemoryPersonaControllers, MemoryPersonaDomain, MemoryPersonaOperation, SettingValue } from '../../../platform/settings';
import { useMemoryPersona, type MemoryPersonaBundle } from '../../../workbench';
import { createMemoryPersonaRuntime } from './adapter';
import { promoteMemoryPersonaVault, type MemoryPersonaSession } from './adoption';
import { MemoryRetrievalController, PersonaController } from './controllers';
import { createMemoryPersonaNativeClaimSession, createPersonaVaultResourceSession, type NativeCall } from './sessions';

export function createMemoryPersonaDomain(
  apply: (bundle: MemoryPersonaBundle) => void = (b) => useMemoryPersona.getState().applyMemoryPersona(b),
  call?: NativeCall,
): MemoryPersonaDomain {
  return {
    createSession: (vaultPath, vaultId): MemoryPersonaSession => ({
      vaultId,
      resources: createPersonaVaultResourceSession(vaultPath, vaultId, call),
      legacyClaim: createMemoryPersonaNativeClaimSession(vaultPath, vaultId, call),
    }),
    async prepare({ document, context, session, isCurrent }) {
      // The runtime starts from the entries the adoption has just read or written.
      const stored = new Map<string, SettingValue | undefined>();
      const bundle = await promoteMemoryPersonaVault(document, context, session as MemoryPersonaSession, stored);
      const runtime = await createMemoryPersonaRuntime(document, context, stored);
      // What the window shows of this Vault: the adopted bundle until a controller applies another.
      let last: MemoryPersonaBundle = bundle;
      const applyBundle = (b: MemoryPersonaBundle) => {
        apply(b);
        last = b;
      };
      const persona = new PersonaController({
        runtime, document, context, resources: (session as MemoryPersonaSession).resources, isCurrent, applyBundle,
      });
      const memory = new MemoryRetrievalController({
        runtime, applyMemoryMode: (mode) => applyBundle({ ...last, memoryMode: mode }), recoverBundle: () => persona.recover(),
      });
      const controllers: MemoryPersonaControllers = {
        run(op: MemoryPersonaOperation) {
          switch (op.kind) {
            case 'set-mode': return memory.setMode(op.mode);
            case 'select': return persona.select(op.name);
            case 'create': return persona.create(op.name, op.content);
            case 'duplicate': return persona.duplicate(op.source, op.name);
            case 'edit': return persona.edit(op.name, op.content);
            case 'delete': return persona.delete(op.name);
            case 'rename': return persona.rename(op.from, op.to);
            case 'recover': return persona.recover();
            case 'reset': return persona.reset();
          }
        },
      };
      return { projection: bundle, controllers };
    },
  };
}
