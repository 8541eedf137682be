// The trusted derivations: every argument the model may not choose (namespace,
// revisions, write operation, reference-check state) is replaced with what the
// Vault itself shows right now. A derivation that cannot be made refuses the call
// before any confirmation is asked for.
import { vaultAbsolute, vaultRelative, vaultRoot } from '../../../base/paths';
import { invoke } from '../../../platform/ipc';
import {
  CAP_CONTEXT_LOOKUP,
  CAP_CONTEXT_REHYDRATE,
  CAP_DOCUMENT_EXPORT,
  CAP_VAULT_APPEND,
  CAP_VAULT_COPY,
  CAP_VAULT_CREATE_FOLDER,
  CAP_VAULT_MOVE,
  CAP_VAULT_PATCH,
  CAP_VAULT_RENAME,
  CAP_VAULT_SAVE_AUDIO,
  CAP_VAULT_WRITE,
  SHA256_REVISION,

  holdsApproval,
  isPlainObject,
  type CapabilityDescriptor,
  type HandlerCall,
} from './contract';
import type { HandlerEnv } from './environment';
import { exportArguments, isExportSourceRef, nativePageReader, readExportSnapshot } from './export-source';
import { entryRevisionOf, folderSnapshotOf, normalizeFolderArg } from './listing';
import { projectVaultReferences } from './references';
import { VaultPatchSnapshotLedger } from './scope';

import { vaultFs } from '../../../platform/vault/vault-files';
export class DerivationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DerivationError';
  }
}

export type Enricher = (call: HandlerCall, descriptor: CapabilityDescriptor) => Promise<Record<string, unknown>>;

const DERIVED = new Set([
  CAP_VAULT_WRITE,
  CAP_VAULT_APPEND,
  CAP_VAULT_PATCH,
  CAP_VAULT_COPY,
  CAP_VAULT_CREATE_FOLDER,
  CAP_VAULT_MOVE,
  CAP_VAULT_RENAME,
  CAP_VAULT_SAVE_AUDIO,
  CAP_DOCUMENT_EXPORT,
  CAP_CONTEXT_LOOKUP,
  CAP_CONTEXT_REHYDRATE,
]);

function targetOf(capability: string, args: Record<string, unknown>): string | null {
  if (capability === CAP_DOCUMENT_EXPORT) {
    const ref = isPlainObject(args.source) ? args.source.source_ref : undefined;
    return typeof ref === 'string' ? ref : null;
  }
  if (capability === CAP_VAULT_CREATE_FOLDER) return normalizeFolderArg(args.parent_path);
  const v = capability === CAP_VAULT_MOVE || capability === CAP_VAULT_COPY ? args.source_path : args.path;
  return typeof v === 'string' && v !== '' ? v : null;
}

// A schema property's `const`, following "a.b" through `properties`.
function schemaConst(descriptor: CapabilityDescriptor, dotted: string): unknown {
  let node: unknown = descriptor.input_schema;
  for (const key of dotted.split('.')) {
    node = isPlainObject(node) && isPlainObject(node.properties) ? node.properties[key] : undefined;
  }
  return isPlainObject(node) ? node.const : undefined;
}

const baseName = (p: string) => p.slice(p.lastIndexOf('/') + 1);
const withBaseName = (p: string, name: string) => (p.includes('/') ? `${p.slice(0, p.lastIndexOf('/') + 1)}${name}` : name);

export function makeVaultContextEnricher(env: HandlerEnv, isPrivatePath: (absolutePath: string) => boolean): Enricher {
  const ledger = (env.patchSnapshots ??= new VaultPatchSnapshotLedger());
  const scan = env.referenceProjection ?? projectVaultReferences;
  const root = vaultRoot(env.vaultPath);

  return async (call, descriptor) => {
    const id = call.capability_id;
    const args = call.arguments;
    if (!DERIVED.has(id) || id === CAP_CONTEXT_LOOKUP) return {};

    if (id === CAP_CONTEXT_REHYDRATE) {
      const atlas = env.contextAtlasSource?.();
      if (atlas && typeof atlas.atlas_revision === 'string') {
        return { atlas_revision: atlas.atlas_revision, indexed_through_ordinal: atlas.indexed_through_ordinal };
      }
      const legacy = env.contextRehydrationSource?.();
      if (legacy) {
        return {
          artifact_id: legacy.artifact_id,
          source_start_ordinal: legacy.source_start_ordinal,
          source_end_ordinal: legacy.source_end_ordinal,
        };
      }
      throw new DerivationError('There is no verifiable active context to bring back.');
    }

    if (id === CAP_VAULT_SAVE_AUDIO) {
      const namespace = schemaConst(descriptor, 'vault_context.namespace');
      const scope = schemaConst(descriptor, 'vault_context.sovereignty_scope');
      if (typeof namespace !== 'string' || typeof scope !== 'string') {
        throw new DerivationError('The capability descriptor does not fix the saved audio’s Vault context.');
      }
      return { vault_context: { namespace, sovereignty_scope: scope } };
    }

    const target = targetOf(id, args);
    if (target === null) return {};
    // A target the Vault cannot place (outside it, or climbing out) counts as private.
    const rel = vaultRelative(root, target);
    const absolute = vaultAbsolute(root, rel ?? target);
    const namespace = rel === null || isPrivatePath(absolute) ? 'sanctum' : 'master';

    switch (id) {
      case CAP_VAULT_PATCH: {
        const given = args.expected_revision;
        if (typeof given === 'string' && SHA256_REVISION.test(given) && holdsApproval(call, args)) {
          return { vault_context: { namespace }, expected_revision: given };
        }
        const bound = ledger.bind(root, call.run_id, target, call.call_id);
        if (!bound) {
          throw new DerivationError(
            'This file was not read in this run. Read it with sarv.vault.read first and plan the patch against that snapshot.',
          );
        }
        return { vault_context: { namespace }, expected_revision: bound };
      }
      case CAP_DOCUMENT_EXPORT: {
        if (namespace === 'sanctum') throw new DerivationError('Private documents never enter the export path.');
        if (!isExportSourceRef(target)) throw new DerivationError('The export source must be a Vault-relative NFC path.');
        const read = env.readDocumentExportPage ?? nativePageReader(root);
        const snapshot = await readExportSnapshot(read, target);
        if (typeof snapshot === 'string') throw new DerivationError(`The document cannot be exported: ${snapshot}.`);
        return exportArguments(snapshot, args, env.documentExportDeliveryMode === 'native_share_sheet');
      }
      case CAP_VAULT_CREATE_FOLDER:
        return { parent_path: target, vault_context: { namespace } };
      case CAP_VAULT_RENAME:
      case CAP_VAULT_MOVE:
      case CAP_VAULT_COPY: {
        const sourceRevision = await entryRevisionOf(root, target);
        if (!sourceRevision) throw new DerivationError(`No single current entry was found for ${target}.`);
        const fields: Record<string, unknown> = { expected_source_revision: sourceRevision };
        if (id !== CAP_VAULT_RENAME) {
          const destination = normalizeFolderArg(args.destination_parent);
          const snapshot = await folderSnapshotOf(root, destination);
          if (!snapshot) throw new DerivationError(`The destination folder ${destination} could not be listed completely.`);
          fields.destination_parent = destination;
          fields.expected_destination_revision = snapshot;
        }
        if (id === CAP_VAULT_COPY) {
          return { ...fields, conflict_policy: 'create_unique', vault_context: { namespace } };
        }
        if (id === CAP_VAULT_MOVE) fields.conflict_policy = 'fail';
        const refs = await scan(root, target);
        if (!refs.complete) throw new DerivationError(`The reference check could not be completed: ${refs.reason}`);
        const context = {
          namespace,
          reference_check_complete: true,
          known_reference_count: refs.count,
          leave_unchanged_authorized: false,
        };
        if (args.reference_policy === 'leave_unchanged' && refs.count > 0) {
          const authorized = { ...context, leave_unchanged_authorized: true };
          const approvedArgs = { ...args, ...fields, vault_context: authorized };
          if (holdsApproval(call, approvedArgs)) return { ...fields, vault_context: authorized };
        }
        return { ...fields, vault_context: context };
      }
      case CAP_VAULT_WRITE:
      case CAP_VAULT_APPEND: {
        const exists = await vaultFs.exists(absolute).catch(() => false);
        if (exists) {
          const fields: Record<string, unknown> = {
            operation: id === CAP_VAULT_APPEND ? 'append_existing' : 'replace_existing',
            vault_context: { namespace },
          };
          try {
            const head = await invoke('vault_read_for_ai', { vaultPath: root, request: { path: target, max_lines: 1 } });
            const rev = isPlainObject(head) ? head.content_sha256 : undefined;
            if (typeof rev === 'string' && rev.startsWith('sha256:')) fields.expected_revision = rev;
          } catch {
            // no revision: the native side refuses a replacement without one
          }
          return fields;
        }
        const fields: Record<string, unknown> = { operation: 'create_new', expected_revision: null, vault_context: { namespace } };
        if (/\.md$/i.test(baseName(target))) {
          const resolve =
            env.resolveMarkdownName ??
            (async (name: string) => {
              const r = await invoke('vault_resolve_markdown_name_for_ui', {
                vaultPath: root,
                request: { requested_name: name.normalize('NFC'), conflict_policy: 'create_unique' },
              });
              if (!isPlainObject(r) || typeof r.resolved_name !== 'string') throw new DerivationError('The Markdown name could not be resolved.');
              return r.resolved_name;
            });
          fields.path = withBaseName(target, await resolve(baseName(target)));
        }
        return fields;
      }
      default:
        return {};
    }
  };
}

