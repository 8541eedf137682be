// The dispatch contract of the orchestration loop: the capability catalogue built
// from the manifest, the run context, tool names and vendor schemas, execution
// locus and side effects, the step budget and the model allow-list.
import { useFoundryStore, type FoundryCapability } from '../../../platform/foundry';
import { argumentsFingerprint, isPlainObject, type Approval, type CapabilityDescriptor } from '../handlers/contract';
import { DOCUMENT_EXPORT_PARAMETERS, DOCUMENT_EXPORT_TOOL_DESCRIPTION } from '../handlers/export-source';

export { argumentsFingerprint };

export const SIDE_EFFECTS = ['none', 'read', 'write', 'external'] as const;
export type SideEffects = (typeof SIDE_EFFECTS)[number];
export const EXECUTION_LOCUS = ['client', 'server'] as const;
export type ExecutionLocus = (typeof EXECUTION_LOCUS)[number];
export const DISPATCH_TRIGGERS = ['model_tool_call', 'user_direct', 'background'] as const;
export type DispatchTrigger = (typeof DISPATCH_TRIGGERS)[number];
export const BACKGROUND_ORIGINS = ['user_derived', 'system'] as const;
export type BackgroundOrigin = (typeof BACKGROUND_ORIGINS)[number];
export const CAPABILITY_RESULT_STATUS = ['ok', 'partial', 'failed'] as const;
export const CONFIRMATION_POLICY: Record<SideEffects, boolean> = { none: false, read: false, write: true, external: true };

export const PREFLIGHT_ERROR_CODES = [
  'UnknownCapability',
  'UnknownExecutionLocus',
  'UnknownSideEffects',
  'NoLocalHandler',
  'NotModelExposable',
  'SovereigntyBlocked',
  'NotInBackgroundAllowlist',
  'BackgroundWriteForbidden',
  'InvalidArguments',
] as const;
export type PreflightErrorCode = (typeof PREFLIGHT_ERROR_CODES)[number];

export class DispatchContractError extends Error {
  constructor(
    readonly code: PreflightErrorCode,
    text: string,
  ) {
    super(`[dispatcher/${code}] ${text}`);
    this.name = 'DispatchContractError';
  }
}

export const ENV_DERIVED_TOOL_FIELDS = [
  'vault_context',
  'expected_revision',
  'operation',
  'expected_source_revision',
  'expected_destination_revision',
];
export const CONTEXT_REHYDRATE_ENV_DERIVED_TOOL_FIELDS = [
  'artifact_id',
  'source_start_ordinal',
  'source_end_ordinal',
  'atlas_revision',
  'indexed_through_ordinal',
];

export const OFFLINE_MODEL_CAPABILITY_ALLOWLIST = [
  'sarv.cognitive.recall',
  'sarv.vault.list',
  'sarv.vault.read',
  'sarv.vault.write',
  'sarv.vault.append',
];

export type MembershipEffect =
  | 'orchestration_only'
  | 'none'
  | 'derived_membership_resolves_from_mmc'
  | 'explicit_membership_mutation'
  | 'stamp_new_text_output'
  | 'membership_travels_with_bytes_or_mmc_identity'
  | 'handler_owns_new_non_md_membership'
  | 'external_output';

const policy = (effect: MembershipEffect, reason: string) => ({ effect, reason });

// The chat turn itself (a capability name, dotted like a message key).
const CHAT_TURN_ID = 'chat.turn';

// Why each capability that may be offered to the model needs (or needs no) project step.
export const PROJECT_MEMBERSHIP_POLICY: Record<string, { effect: MembershipEffect; reason: string }> = {
  [CHAT_TURN_ID]: policy('orchestration_only', '编排本身，不产生文件'),
  'llm.invoke': policy('orchestration_only', '编排本身，不产生文件'),
  'conduit.context.rehydrate': policy('none', '只读回对话上下文'),
  'conduit.context.lookup': policy('none', '只查对话上下文'),
  'embed.image': policy('none', '只计算向量'),
  'embed.pdf': policy('none', '只计算向量'),
  'embed.text': policy('none', '只计算向量'),
  'sarv.cognitive.recall': policy('none', '只读'),
  'sarv.vault.list': policy('none', '只读'),
  'sarv.vault.read': policy('none', '只读'),
  'sarv.vault.read_media': policy('none', '只读'),
  'sarv.project.resolve': policy('derived_membership_resolves_from_mmc', '成员由项目账本推导'),
  'sarv.project.stamp': policy('explicit_membership_mutation', '显式修改项目成员'),
  'sarv.project.unstamp': policy('explicit_membership_mutation', '显式修改项目成员'),
  'sarv.vault.write': policy('stamp_new_text_output', '新建文本需要加入项目'),
  'sarv.vault.append': policy('stamp_new_text_output', '新建文本需要加入项目'),
  'sarv.vault.copy': policy('membership_travels_with_bytes_or_mmc_identity', '成员随字节或身份迁移'),
  'sarv.vault.move': policy('membership_travels_with_bytes_or_mmc_identity', '成员随字节或身份迁移'),
  'sarv.vault.rename': policy('membership_travels_with_bytes_or_mmc_identity', '成员随字节或身份迁移'),
  'sarv.vault.create_folder': policy('none', '空文件夹不是成员'),
  'sarv.vault.patch': policy('none', '修改已有文件，成员不变'),
  'sarv.vault.save_audio': policy('handler_owns_new_non_md_membership', '处理器自己登记新音频'),
  'synapse.extract_actions': policy('none', '云端文本处理'),
  'synapse.summarize_text': policy('none', '云端文本处理'),
  'synapse.translate_text': policy('none', '云端文本处理'),
  'task.cancel': policy('none', '取消任务'),
  'document.export': policy('external_output', '导出到 Vault 以外'),
  'image.generate': policy('none', '云端生成'),
  'tts.synthesize': policy('none', '云端生成'),
};

// The local capabilities keep a floor of side effects and the client locus whatever
// the manifest says (the manifest carries no checked signature).
const WRITE_FLOOR = [
  'sarv.vault.write',
  'sarv.vault.append',
  'sarv.vault.patch',
  'sarv.vault.copy',
  'sarv.vault.move',
  'sarv.vault.rename',
  'sarv.vault.create_folder',
  'sarv.vault.save_audio',
  'sarv.project.stamp',
  'sarv.project.unstamp',
];
export const BUILT_IN_LOCAL_CAPABILITIES: Record<string, SideEffects> = {
  'sarv.cognitive.recall': 'read',
  'sarv.vault.list': 'read',
  'sarv.vault.read': 'read',
  'sarv.vault.read_media': 'read',
  'sarv.project.resolve': 'read',
  'conduit.context.lookup': 'read',
  'conduit.context.rehydrate': 'read',
  'document.export': 'external',
  ...Object.fromEntries(WRITE_FLOOR.map((id) => [id, 'write' as SideEffects])),
};

const RANK: Record<SideEffects, number> = { none: 0, read: 1, write: 2, external: 3 };

export function resolveExecutionLocus(d: CapabilityDescriptor): ExecutionLocus | null {
  const v = d.execution_locus ?? 'server';
  return v === 'client' || v === 'server' ? v : null;
}

export function resolveSideEffects(d: CapabilityDescriptor): SideEffects | null {
  const v = d.side_effects;
  return typeof v === 'string' && (SIDE_EFFECTS as readonly string[]).includes(v) ? (v as SideEffects) : null;
}

export const routeFor = (d: CapabilityDescriptor): 'local' | 'server' | null => {
  const l = resolveExecutionLocus(d);
  return l === 'client' ? 'local' : l === 'server' ? 'server' : null;
};

const DESCRIPTOR_FIELDS = [
  'id',
  'version',
  'kind',
  'display',
  'intent',
  'input_schema',
  'output_schema',
  'error_model',
  'side_effects',
  'vault_aware',
  'default_timeout',
  'execution_locus',
] as const;

// A manifest capability as the executor reads it; the built-in floor of a local
// capability wins over a weaker manifest entry, and a local id declared as a server
// capability is refused.
export function descriptorFromManifest(cap: FoundryCapability): CapabilityDescriptor {
  const d: Record<string, unknown> = {};
  for (const f of DESCRIPTOR_FIELDS) if (f in cap) d[f] = cap[f];
  const id = String(cap.id);
  const floor = Object.hasOwn(BUILT_IN_LOCAL_CAPABILITIES, id) ? BUILT_IN_LOCAL_CAPABILITIES[id] : undefined;
  if (floor) {
    if (d.execution_locus === 'server') {
      throw new DispatchContractError('UnknownExecutionLocus', `${id} is a local capability; the manifest may not route it to the server`);
    }
    d.execution_locus = 'client';
    const declared = resolveSideEffects(d as CapabilityDescriptor);
    d.side_effects = declared && RANK[declared] > RANK[floor] ? declared : floor;
  }
  return Object.freeze(d) as CapabilityDescriptor;
}

export interface Catalog {
  byId: ReadonlyMap<string, CapabilityDescriptor>;
  list: readonly CapabilityDescriptor[];
}

export function catalogFromManifest(caps: readonly FoundryCapability[]): Catalog {
  const list: CapabilityDescriptor[] = [];
  const byId = new Map<string, CapabilityDescriptor>();
  for (const c of caps) {
    if (!isPlainObject(c) || typeof c.id !== 'string' || c.id === '') continue;
    const d = descriptorFromManifest(c);
    if (byId.has(d.id)) continue;
    byId.set(d.id, d);
    list.push(d);
  }
  return { byId, list: Object.freeze(list) };
}

export function dispatchKey(runId: string, stepN: number, callId: string): string {
  return `${runId}:${stepN}:${callId}`;
}

export interface RunContext {
  run_id: string;
  step_n: number;
  trigger: DispatchTrigger;
  foreground: boolean;
  approvals: readonly Approval[];
  background_origin: BackgroundOrigin;
  background_allowlist: readonly string[];
}

export function generateRunId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
}

export function createRunContext(over: Partial<RunContext> & { run_id?: string; step_n: number }): RunContext {
  return {
    run_id: over.run_id ?? generateRunId(),
    step_n: over.step_n,
    trigger: over.trigger ?? 'model_tool_call',
    foreground: over.foreground ?? true,
    approvals: over.approvals ?? [],
    background_origin: over.background_origin ?? 'system',
    background_allowlist: over.background_allowlist ?? [],
  };
}

export function isModelExposable(id: string): boolean {
  return Object.hasOwn(PROJECT_MEMBERSHIP_POLICY, id);
}

export function toolNameFor(id: string): string {
  let name = id.replace(/[^A-Za-z0-9_-]/g, '_');
  if (!/^[A-Za-z_]/.test(name)) name = `_${name}`;
  return name.slice(0, 64);
}

export function buildToolNameIndex(ids: readonly string[]): Map<string, string> {
  const index = new Map<string, string>();
  for (const id of ids) {
    const name = toolNameFor(id);
    const other = index.get(name);
    if (other !== undefined && other !== id) {
      throw new DispatchContractError('UnknownCapability', `${other} and ${id} both become the tool name ${name}`);
    }
    index.set(name, id);
  }
  return index;
}

const VENDOR_KEYS = ['type', 'description', 'enum', 'items', 'properties', 'required', 'format', 'nullable'];

export function toVendorToolSchema(schema: unknown): Record<string, unknown> {
  if (!isPlainObject(schema)) return {};
  let s: Record<string, unknown> = schema;
  let nullable = false;
  if (Array.isArray(s.oneOf)) {
    const alts = s.oneOf.filter((a) => !(isPlainObject(a) && a.type === 'null'));
    nullable = alts.length !== s.oneOf.length;
    if (alts.length === 1) {
      s = { ...(alts[0] as Record<string, unknown>), ...(typeof s.description === 'string' && !(alts[0] as Record<string, unknown>).description ? { description: s.description } : {}) };
    } else {
      const out: Record<string, unknown> = {};
      if (typeof s.description === 'string') out.description = s.description;
      if (nullable) out.nullable = true;
      return out;
    }
  }
  const out: Record<string, unknown> = {};
  for (const k of VENDOR_KEYS) if (Object.hasOwn(s, k)) out[k] = s[k];
  if (Array.isArray(out.type)) {
    const types = (out.type as unknown[]).filter((t) => t !== 'null');
    if (types.length !== (out.type as unknown[]).length) nullable = true;
    if (types.length === 1) out.type = types[0];
    else delete out.type;
  }
  if (Array.isArray(out.enum)) {
    const values = (out.enum as unknown[]).filter((v) => v !== null);
    if (values.length !== (out.enum as unknown[]).length) nullable = true;
    if (values.length === 0) delete out.enum;
    else out.enum = values;
  }
  if (isPlainObject(out.properties)) {
    out.properties = Object.fromEntries(Object.entries(out.properties).map(([k, v]) => [k, toVendorToolSchema(v)]));
  }
  if ('items' in out) out.items = toVendorToolSchema(out.items);
  if (nullable) out.nullable = true;
  return out;
}

// The arguments fixed by the schema (properties with a `const`), recursively.
export function constantArguments(schema: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!isPlainObject(schema) || !isPlainObject(schema.properties)) return out;
  for (const [k, v] of Object.entries(schema.properties)) {
    if (!isPlainObject(v)) continue;
    if ('const' in v) out[k] = v.const;
    else {
      const nested = constantArguments(v);
      if (Object.keys(nested).length > 0) out[k] = nested;
    }
  }
  return out;
}

export interface ToolDefinition {
  name: string;
  description: string;
  parameters: Record<string, unknown>;
}

function stripHidden(schema: Record<string, unknown>, hidden: ReadonlySet<string>, original: unknown): Record<string, unknown> {
  if (!isPlainObject(schema.properties)) return schema;
  const origProps = isPlainObject(original) && isPlainObject(original.properties) ? original.properties : {};
  const props: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(schema.properties)) {
    const o = origProps[k];
    if (hidden.has(k) || (isPlainObject(o) && 'const' in o)) continue;
    props[k] = v;
  }
  const out: Record<string, unknown> = { ...schema, properties: props };
  if (Array.isArray(schema.required)) out.required = (schema.required as string[]).filter((k) => Object.hasOwn(props, k));
  return out;
}

export function toToolDefinition(d: CapabilityDescriptor, hidden: ReadonlySet<string> = new Set()): ToolDefinition {
  const name = toolNameFor(d.id);
  if (d.id === 'document.export') {
    return { name, description: DOCUMENT_EXPORT_TOOL_DESCRIPTION, parameters: JSON.parse(JSON.stringify(DOCUMENT_EXPORT_PARAMETERS)) };
  }
  const display = isPlainObject(d.display) ? d.display : {};
  const description =
    [display.summary, d.intent, display.name].map((v) => (typeof v === 'string' ? v.trim() : '')).find((v) => v !== '') ?? d.id;
  return { name, description, parameters: stripHidden(toVendorToolSchema(d.input_schema), hidden, d.input_schema) };
}

const positiveInt = (v: unknown): number | null => (Number.isInteger(v) && (v as number) > 0 ? (v as number) : null);

export function resolveStepBudget(requested?: number): number {
  const o = useFoundryStore.getState().policy.orchestration;
  const hard = positiveInt(o?.max_steps_hard) ?? 12;
  const def = Math.min(positiveInt(o?.max_steps_default) ?? 12, hard);
  return Math.min(positiveInt(requested) ?? def, hard);
}

export function resolveModelCapabilityAllowlist(given?: readonly string[] | null, offerCapabilities = true): string[] {
  let list: string[];
  if (!offerCapabilities) list = [];
  else if (given) list = [...given];
  else {
    const p = useFoundryStore.getState().policy.orchestration?.model_allowlist;
    const valid =
      Array.isArray(p) && p.every((x) => typeof x === 'string' && x !== '') && new Set(p).size === p.length;
    list = valid ? [...(p as string[])] : [...OFFLINE_MODEL_CAPABILITY_ALLOWLIST];
  }
  if (list.includes('conduit.context.lookup') && !list.includes('conduit.context.rehydrate')) {
    throw new DispatchContractError('NotModelExposable', 'conduit.context.lookup may not be offered without conduit.context.rehydrate');
  }
  const missing = list.filter((id) => !isModelExposable(id));
  if (missing.length > 0) {
    throw new DispatchContractError('NotModelExposable', `no project membership policy for ${missing.join(', ')}`);
  }
  return list;
}
