// The local capability handlers: the only road by which the cloud model touches
// the Vault. Each maps the (already enriched) arguments onto one native command,
// adds the limits of a project-bound conversation and shapes the answer.
import { vaultRoot } from '../../../base/paths';
import { invoke, type CommandName } from '../../../platform/ipc';
import {
  CAP_COGNITIVE_RECALL,
  CAP_DOCUMENT_EXPORT,
  CAP_PROJECT_RESOLVE,
  CAP_PROJECT_STAMP,
  CAP_PROJECT_UNSTAMP,
  CAP_VAULT_APPEND,
  CAP_VAULT_COPY,
  CAP_VAULT_CREATE_FOLDER,
  CAP_VAULT_LIST,
  CAP_VAULT_MOVE,
  CAP_VAULT_PATCH,
  CAP_VAULT_READ,
  CAP_VAULT_READ_MEDIA,
  CAP_VAULT_RENAME,
  CAP_VAULT_SAVE_AUDIO,
  CAP_VAULT_WRITE,
  SHA256_REVISION,
  failedResult,
  invalidResult,
  isPlainObject,
  okResult,
  partialResult,
  resultFromNativeRejection,
  type CapabilityHandler,
  type CapabilityResult,
  type HandlerCall,
} from './contract';
import { RetrievalAgent, type QueryContext } from '../../../workbench/retrieval';
import type { HandlerEnv } from './environment';
import { readExportSnapshot, nativePageReader } from './export-source';
import { mediaAttachments, readMediaForRun, type GatedBytes } from './media';
import { projectScopeFilter, VaultPatchSnapshotLedger } from './scope';
import { engine } from '../../../workbench/registry';
import { addRelPathsToProject } from '../../../workbench/projects';
import { projectHandlers } from './projects';

const NO_VAULT = '当前没有打开的 Vault';
const RECALL_CONTRACT = 'CFP recall 参数不符合 AI 安全合同';
const HTML_REPLACEMENT =
  'HtmlReplacementRequiresPatch: existing HTML artifacts must be revised with sarv.vault.patch after reading the current snapshot; whole-file replacement is not permitted.';
const EXPORT_DONE =
  'The approved document export has completed exactly once. Do not call document.export again; finish with one concise, truthful confirmation based on this receipt.';
const EXPORT_UNVERIFIED = '导出源无法与当前 Vault 逐字核对；文档可能在确认之后被修改。请重新定位该文档后再导出。';

const outsideProject = (path: string) =>
  `OutsideProjectBoundary: 本对话绑定在一个项目上，只能在项目内工作；"${path}" 不在项目内。不要换一个路径重试，也不要凭记忆回答；用户可以把该文件加入项目。`;
const SNAPSHOT_UNAVAILABLE =
  '本次运行的项目边界快照没有保存下来，为避免改动项目以外的文件，写入已停止。请重新开始任务，而不是换一个路径重试。';
const referencesLeftNote = (n: number) =>
  `The file operation completed, but ${n} known Markdown references were intentionally left unchanged. Those old links may now be broken; do not claim that references were updated or remain valid.`;

const refused = (code: string, message: string): CapabilityResult => failedResult(code, message);

// The request of the listed keys present in the arguments (absent keys are not sent).
function pick(args: Record<string, unknown>, keys: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of keys) if (Object.hasOwn(args, k) && args[k] !== undefined) out[k] = args[k];
  return out;
}

async function callNative(command: CommandName, vaultPath: string, request: Record<string, unknown>): Promise<
  { ok: true; value: unknown } | { ok: false; result: CapabilityResult }
> {
  try {
    const value = await (invoke as (n: string, a: Record<string, unknown>) => Promise<unknown>)(command, { request, vaultPath });
    return { ok: true, value };
  } catch (e) {
    return { ok: false, result: resultFromNativeRejection(e) };
  }
}

function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// The private-domain read gate: private (or not yet classified) files never leave.
async function gatedBytes(absolutePath: string): Promise<GatedBytes> {
  try {
    const r = await engine('private-domain').readBytesForCloud(absolutePath);
    return r.blocked ? { kind: 'private' } : { kind: 'bytes', base64: toBase64(r.bytes) };
  } catch {
    return { kind: 'unreadable' };
  }
}

export function buildLocalCapabilityHandlers(env: HandlerEnv): Map<string, CapabilityHandler> {
  const ledger = (env.patchSnapshots ??= new VaultPatchSnapshotLedger());
  const root = () => vaultRoot(env.vaultPath);
  const scope = () => projectScopeFilter(root(), env.scopeSource);
  const media = env.media ?? mediaAttachments;
  const handlers = new Map<string, CapabilityHandler>();

  const reconcile = async (value: unknown) => {
    try {
      await env.reconcileVaultMutation?.(value);
    } catch {
      // a refresh of the tree that fails changes nothing on disk
    }
  };

  // The Vault handlers first need an open Vault.
  const vaultHandler = (h: CapabilityHandler): CapabilityHandler => async (call, d) =>
    env.vaultPath === '' ? invalidResult(NO_VAULT) : h(call, d);

  const recordRevision = (call: HandlerCall, value: unknown, key: 'content_sha256' | 'new_revision') => {
    if (isPlainObject(value) && typeof value.path === 'string') ledger.record(root(), call.run_id, value.path, value[key]);
  };

  handlers.set(
    CAP_COGNITIVE_RECALL,
    vaultHandler(async (call, descriptor) => {
      const a = call.arguments;
      const profilesOk = Array.isArray(a.profiles) && a.profiles.length > 0 && a.profiles.every((p) => typeof p === 'string');
      const limitOk = a.limit === undefined || Number.isInteger(a.limit);
      if (typeof a.protocol_version !== 'string' || typeof a.query !== 'string' || !profilesOk || !limitOk) {
        return invalidResult(RECALL_CONTRACT);
      }
      const s = scope();
      const context = s.active
        ? { scope_intent: 'project', project_boundary: { member_paths: [...(env.scopeSource?.memberAbsPaths ?? [])] } }
        : { scope_intent: 'global' };
      const timeout = typeof descriptor.default_timeout === 'number' ? descriptor.default_timeout : 0;
      const request = pick(a, ['protocol_version', 'query', 'profiles', 'limit']);
      try {
        // The retrieval agent plans the recall (its profiles follow a modality in the query), and
        // the search service embeds the query, so the vector layer takes part.
        const output = env.retrieveForAi
          ? await env.retrieveForAi(request, context, timeout)
          : await RetrievalAgent.retrieveForAi(
              await RetrievalAgent.compile(a.query, { mode: 'chat', profiles: a.profiles as string[] }),
              { protocol_version: a.protocol_version, ...(a.limit !== undefined ? { limit: a.limit as number } : {}) },
              env.settings,
              root(),
              timeout,
              context as QueryContext,
            );
        return okResult(output);
      } catch (e) {
        return resultFromNativeRejection(e);
      }
    }),
  );

  handlers.set(
    CAP_VAULT_LIST,
    vaultHandler(async (call) => {
      const r = await callNative('vault_list_for_ai', root(), pick(call.arguments, ['directory', 'depth', 'include', 'extensions', 'sort', 'limit', 'cursor']));
      if (!r.ok) return r.result;
      const s = scope();
      if (!s.active || !isPlainObject(r.value)) return okResult(r.value);
      const entries = Array.isArray(r.value.entries) ? r.value.entries : [];
      const kept = entries.filter((e) => isPlainObject(e) && e.kind === 'file' && typeof e.path === 'string' && s.allows(e.path));
      return okResult(
        { ...r.value, entries: kept, has_more: false, next_cursor: null },
        `This listing was narrowed to the ${s.members.size} members of the conversation's project; it does not mean the Vault holds only these files.`,
      );
    }),
  );

  handlers.set(
    CAP_VAULT_READ,
    vaultHandler(async (call) => {
      const path = call.arguments.path;
      if (scope().active && (typeof path !== 'string' || !scope().allows(path))) return refused('OutsideProjectBoundary', outsideProject(String(path)));
      const r = await callNative('vault_read_for_ai', root(), pick(call.arguments, ['path', 'line_start', 'max_lines', 'max_bytes']));
      if (!r.ok) return r.result;
      recordRevision(call, r.value, 'content_sha256');
      return okResult(r.value);
    }),
  );

  // Project rules of a mutation: the boundary snapshot must exist, and (when asked)
  // the path must be a member.
  const projectRefusal = (path: unknown, mustBeMember: boolean): CapabilityResult | null => {
    const s = scope();
    if (!s.active) return null;
    if (!s.snapshotAvailable) return refused('BoundarySnapshotUnavailable', SNAPSHOT_UNAVAILABLE);
    if (mustBeMember && (typeof path !== 'string' || !s.allows(path))) return refused('OutsideProjectBoundary', outsideProject(String(path)));
    return null;
  };

  const writeLike = (command: 'vault_write_for_ai' | 'vault_append_for_ai', html: boolean): CapabilityHandler =>
    vaultHandler(async (call) => {
      const a = call.arguments;
      const revOk = a.expected_revision === undefined || a.expected_revision === null || typeof a.expected_revision === 'string';
      if (typeof a.path !== 'string' || a.path === '' || typeof a.content !== 'string' || typeof a.operation !== 'string' || !revOk) {
        return invalidResult('The write needs a non-empty path, text content, an operation and a revision (or none).');
      }
      if (html && a.operation === 'replace_existing' && /\.html?$/i.test(a.path)) return invalidResult(HTML_REPLACEMENT);
      const block = projectRefusal(a.path, a.operation !== 'create_new');
      if (block) return block;
      const request = { ...pick(a, ['path', 'content', 'operation', 'vault_context']), expected_revision: a.expected_revision ?? null };
      const r = await callNative(command, root(), request);
      if (!r.ok) {
        if (r.result.status === 'partial') recordRevision(call, r.result.output, 'new_revision');
        return r.result;
      }
      recordRevision(call, r.value, 'new_revision');
      return okResult(r.value);
    });

  handlers.set(CAP_VAULT_WRITE, writeLike('vault_write_for_ai', true));
  handlers.set(CAP_VAULT_APPEND, writeLike('vault_append_for_ai', false));

  handlers.set(
    CAP_VAULT_PATCH,
    vaultHandler(async (call) => {
      const a = call.arguments;
      if (
        typeof a.path !== 'string' ||
        a.path === '' ||
        !Array.isArray(a.hunks) ||
        a.hunks.length === 0 ||
        typeof a.expected_revision !== 'string' ||
        !SHA256_REVISION.test(a.expected_revision)
      ) {
        return invalidResult('The patch needs a non-empty path, at least one hunk and the revision it was planned against.');
      }
      const block = projectRefusal(a.path, true);
      if (block) return block;
      const r = await callNative('vault_patch_for_ai', root(), pick(a, ['path', 'hunks', 'expected_revision', 'vault_context']));
      if (!r.ok) {
        if (r.result.status === 'partial') recordRevision(call, r.result.output, 'new_revision');
        return r.result;
      }
      recordRevision(call, r.value, 'new_revision');
      return okResult(r.value);
    }),
  );

  // Copy, move, rename and create folder refresh the tree afterwards (also after a partial result).
  const treeChanging = (
    command: 'vault_copy_for_ai' | 'vault_move_for_ai' | 'vault_rename_for_ai' | 'vault_create_folder_for_ai',
    keys: readonly string[],
    memberKey: string | null,
    parentKey: string | null,
    notesReferences: boolean,
  ): CapabilityHandler =>
    vaultHandler(async (call) => {
      const a = call.arguments;
      const block = projectRefusal(memberKey ? a[memberKey] : null, memberKey !== null);
      if (block) return block;
      if (parentKey && scope().active && !scope().allowsParent(String(a[parentKey] ?? '.'))) {
        return refused('OutsideProjectBoundary', outsideProject(String(a[parentKey])));
      }
      const r = await callNative(command, root(), pick(a, keys));
      if (!r.ok) {
        if (r.result.status === 'partial') await reconcile(r.result.output);
        return r.result;
      }
      await reconcile(r.value);
      const left = isPlainObject(r.value) ? r.value.known_references_left_unchanged : undefined;
      if (notesReferences && typeof left === 'number' && left > 0) return okResult(r.value, referencesLeftNote(left));
      return okResult(r.value);
    });

  const PATH_MUTATION = ['expected_source_revision', 'conflict_policy', 'vault_context'];
  handlers.set(
    CAP_VAULT_COPY,
    treeChanging('vault_copy_for_ai', ['source_path', 'destination_parent', 'expected_destination_revision', ...PATH_MUTATION], 'source_path', null, false),
  );
  handlers.set(
    CAP_VAULT_MOVE,
    treeChanging(
      'vault_move_for_ai',
      ['source_path', 'destination_parent', 'expected_destination_revision', 'reference_policy', ...PATH_MUTATION],
      'source_path',
      null,
      true,
    ),
  );
  handlers.set(
    CAP_VAULT_RENAME,
    treeChanging('vault_rename_for_ai', ['path', 'new_name', 'expected_source_revision', 'reference_policy', 'vault_context'], 'path', null, true),
  );
  handlers.set(
    CAP_VAULT_CREATE_FOLDER,
    treeChanging('vault_create_folder_for_ai', ['parent_path', 'name', 'conflict_policy', 'vault_context'], null, 'parent_path', false),
  );

  handlers.set(
    CAP_VAULT_SAVE_AUDIO,
    vaultHandler(async (call) => {
      const block = projectRefusal(null, false);
      if (block) return block;
      const r = await callNative('vault_save_audio_for_ai', root(), pick(call.arguments, ['source', 'display_title', 'conflict_policy', 'vault_context']));
      if (!r.ok) return r.result;
      const s = scope();
      const saved = isPlainObject(r.value) && typeof r.value.saved_path === 'string' ? r.value.saved_path : null;
      if (!s.active || saved === null || !env.scopeSource?.boundProjectId) return okResult(r.value);
      const deferred = (why: string) =>
        partialResult(r.value, 'ProjectProjectionDeferred', `The audio was saved but not fully added to the project: ${why}`);
      const add = env.addRelPathsToProject ?? ((id: string, paths: string[], via: string) => addRelPathsToProject(root(), id, paths, via as 'agent', env.settings));
      try {
        const added = await add(env.scopeSource.boundProjectId, [saved], 'agent');
        if (added.added === 1 && added.ledger_files.includes(saved)) return okResult(r.value);
        return deferred(added.missing.length > 0 ? added.missing.join(' · ') : 'the project ledger did not accept it');
      } catch (e) {
        return deferred(e instanceof Error ? e.message : String(e));
      }
    }),
  );

  handlers.set(
    CAP_VAULT_READ_MEDIA,
    vaultHandler(async (call) => {
      const s = scope();
      return readMediaForRun(
        call.run_id,
        call.arguments.path,
        (p) => s.allows(p),
        outsideProject,
        (p) => (env.readBytesForCloud ?? gatedBytes)(`${root()}/${p}`),
        media,
      );
    }),
  );

  handlers.set(CAP_DOCUMENT_EXPORT, async (call) => {
    const a = call.arguments;
    const source = isPlainObject(a.source) ? a.source : null;
    if (!source || typeof source.source_ref !== 'string' || typeof source.markdown !== 'string') {
      return invalidResult(EXPORT_UNVERIFIED);
    }
    // The document is read again and must be word for word the one the user approved.
    const read = env.readDocumentExportPage ?? nativePageReader(root());
    const now = await readExportSnapshot(read, source.source_ref);
    const same =
      typeof now !== 'string' &&
      now.markdown === source.markdown &&
      now.revision === source.source_revision &&
      now.revision.slice('sha256:'.length) === source.content_sha256 &&
      now.path === source.source_ref;
    if (!same || (env.verifyDocumentExportSource && !(await env.verifyDocumentExportSource(a)))) {
      return invalidResult(EXPORT_UNVERIFIED);
    }
    if (!env.documentExport) return failedResult('ExportUnavailable', 'Document export is not available in this window.');
    try {
      const receipt = await env.documentExport(a, { vaultPath: root(), currentFilePath: `${root()}/${now.path}` });
      return okResult(receipt, EXPORT_DONE);
    } catch (e) {
      if (isPlainObject(e) && typeof e.code === 'string' && typeof e.message === 'string') return failedResult(e.code, e.message);
      if (e instanceof Error && typeof (e as Error & { code?: unknown }).code === 'string') {
        return failedResult((e as Error & { code: string }).code, e.message);
      }
      throw e;
    }
  });

  for (const [id, h] of projectHandlers(env, root)) handlers.set(id, h);

  return handlers;
}

// Every id this module can answer; the context-atlas handlers are wired by the chat
// panel and added to the map there.
export const LOCAL_HANDLER_IDS = [
  CAP_COGNITIVE_RECALL,
  CAP_VAULT_LIST,
  CAP_VAULT_READ,
  CAP_VAULT_WRITE,
  CAP_VAULT_APPEND,
  CAP_VAULT_PATCH,
  CAP_VAULT_COPY,
  CAP_VAULT_CREATE_FOLDER,
  CAP_VAULT_MOVE,
  CAP_VAULT_RENAME,
  CAP_VAULT_SAVE_AUDIO,
  CAP_VAULT_READ_MEDIA,
  CAP_DOCUMENT_EXPORT,
  CAP_PROJECT_STAMP,
  CAP_PROJECT_UNSTAMP,
  CAP_PROJECT_RESOLVE,
] as const;
