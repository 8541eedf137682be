// The confirmation card of a call waiting for the user, and the user's choice
// turned into how the paused run resumes.
import { argumentsFingerprint, isPlainObject, type Approval } from '../handlers/contract';
import type { Decision, PausedState } from './loop';

export type ConfirmKind =
  | 'rename'
  | 'move'
  | 'copy'
  | 'create_folder'
  | 'save_audio'
  | 'project_stamp'
  | 'project_unstamp'
  | 'document_export'
  | 'synapse_translate'
  | 'synapse_summarize'
  | 'synapse_extract_actions'
  | 'task_cancel'
  | 'action'
  | 'patch'
  | 'append'
  | 'replace'
  | 'create';

const ACTIONS: Record<string, ConfirmKind> = {
  'sarv.vault.rename': 'rename',
  'sarv.vault.move': 'move',
  'sarv.vault.copy': 'copy',
  'sarv.vault.create_folder': 'create_folder',
  'sarv.vault.save_audio': 'save_audio',
  'sarv.project.stamp': 'project_stamp',
  'sarv.project.unstamp': 'project_unstamp',
  'document.export': 'document_export',
  'synapse.translate_text': 'synapse_translate',
  'synapse.summarize_text': 'synapse_summarize',
  'synapse.extract_actions': 'synapse_extract_actions',
  'task.cancel': 'task_cancel',
};

export type OptionDecision = 'approve' | 'save_as_new' | 'decline_use_append' | 'decline';

export interface ConfirmOption {
  letter: 'A' | 'B' | 'C' | 'D';
  decision: OptionDecision;
  labelKey: string;
  risky?: boolean;
}

export interface ConfirmFact {
  key: string;
  values?: Record<string, unknown>;
  warning?: boolean;
}

export interface ConfirmationView {
  kind: ConfirmKind;
  isWrite: boolean;
  folder: string;
  name: string;
  facts: ConfirmFact[];
  detail: ConfirmFact | null;
  location: string;
  questionKey: string;
  options: ConfirmOption[];
}

export function confirmKind(capabilityId: string, args: Record<string, unknown>, reason: string): ConfirmKind {
  const action = Object.hasOwn(ACTIONS, capabilityId) ? ACTIONS[capabilityId] : undefined;
  if (action) return action;
  if (reason === 'external_side_effect') return 'action';
  if (capabilityId === 'sarv.vault.patch') return 'patch';
  if (capabilityId.endsWith('.append')) return 'append';
  return args.operation === 'replace_existing' ? 'replace' : 'create';
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const base = (p: string) => p.slice(p.lastIndexOf('/') + 1);
const folderOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');

function shownTarget(kind: ConfirmKind, a: Record<string, unknown>): string {
  switch (kind) {
    case 'rename': {
      const f = folderOf(str(a.path));
      return f ? `${f}/${str(a.new_name)}` : str(a.new_name);
    }
    case 'move':
    case 'copy': {
      const dest = str(a.destination_parent);
      return `${dest && dest !== '.' ? dest : ''}/${base(str(a.source_path))}`;
    }
    case 'create_folder':
      return `${str(a.parent_path)}/${str(a.name)}`;
    case 'save_audio':
      return `SARVOKETRA_Audio/${str(a.display_title)}`;
    case 'project_stamp':
    case 'project_unstamp':
      return Array.isArray(a.rel_paths) ? str(a.rel_paths[0]) : '';
    case 'document_export': {
      const d = isPlainObject(a.delivery) ? a.delivery : {};
      const fmt = str(a.format).toLowerCase();
      const name = str(d.suggested_basename);
      return name.toLowerCase().endsWith(`.${fmt}`) ? name : `${name}.${fmt}`;
    }
    default:
      return str(a.path) || str(a.project_id);
  }
}

const OPTIONS: Record<'create' | 'replace' | 'append' | 'patch' | 'action', ConfirmOption[]> = {
  create: [
    { letter: 'A', decision: 'approve', labelKey: 'chat.confirm_opt_write' },
    { letter: 'B', decision: 'decline', labelKey: 'chat.confirm_opt_no' },
  ],
  replace: [
    { letter: 'A', decision: 'approve', labelKey: 'chat.confirm_opt_replace', risky: true },
    { letter: 'B', decision: 'save_as_new', labelKey: 'chat.confirm_opt_saveas' },
    { letter: 'C', decision: 'decline_use_append', labelKey: 'chat.confirm_opt_append_instead' },
    { letter: 'D', decision: 'decline', labelKey: 'chat.confirm_opt_no' },
  ],
  append: [
    { letter: 'A', decision: 'approve', labelKey: 'chat.confirm_opt_append' },
    { letter: 'B', decision: 'decline', labelKey: 'chat.confirm_opt_no' },
  ],
  patch: [
    { letter: 'A', decision: 'approve', labelKey: 'chat.confirm_opt_continue' },
    { letter: 'B', decision: 'decline', labelKey: 'chat.confirm_opt_cancel' },
  ],
  action: [
    { letter: 'A', decision: 'approve', labelKey: 'chat.confirm_opt_continue' },
    { letter: 'B', decision: 'decline', labelKey: 'chat.confirm_opt_cancel' },
  ],
};

export function buildConfirmationView(
  awaiting: PausedState['awaiting'],
  currentChars: number | null = null,
  isPrivate: (path: string) => boolean = () => false,
): ConfirmationView {
  const a = awaiting.arguments;
  const kind = confirmKind(awaiting.capability_id, a, awaiting.reason);
  const isWrite = kind === 'create' || kind === 'replace' || kind === 'append' || kind === 'patch';
  const target = shownTarget(kind, a);
  const ns = isPlainObject(a.vault_context) ? a.vault_context.namespace : undefined;
  const sanctum = ns === 'sanctum';
  const facts: ConfirmFact[] = [];
  if (isWrite) {
    if (kind !== 'patch') facts.push({ key: 'chat.confirm_fact_size', values: { chars: [...str(a.content)].length } });
    if (kind === 'replace') {
      facts.push(currentChars === null ? { key: 'chat.confirm_fact_replace_unknown' } : { key: 'chat.confirm_fact_replace', values: { chars: currentChars } });
    } else if (kind === 'append') facts.push({ key: 'chat.confirm_fact_append' });
    else if (kind === 'patch') facts.push({ key: 'chat.confirm_fact_patch', values: { count: Array.isArray(a.hunks) ? a.hunks.length : 0 } });
    else facts.push({ key: 'chat.confirm_fact_create' });
  } else if (kind === 'rename' || kind === 'move') {
    const n = isPlainObject(a.vault_context) && typeof a.vault_context.known_reference_count === 'number' ? a.vault_context.known_reference_count : 0;
    facts.push({ key: 'chat.confirm_fact_refs_unchanged', values: { count: n }, warning: n > 0 });
  } else if (kind === 'project_stamp' || kind === 'project_unstamp') {
    facts.push({ key: `chat.confirm_fact_${kind}`, values: { count: Array.isArray(a.rel_paths) ? a.rel_paths.length : 0 } });
  } else {
    facts.push({ key: `chat.confirm_fact_${kind}` });
  }
  let detail: ConfirmFact | null = null;
  const source = str(a.source_path) || (kind === 'rename' ? str(a.path) : '');
  if (source && !isPrivate(source)) detail = { key: 'chat.confirm_fact_from', values: { path: source } };
  else if (kind === 'save_audio' && isPlainObject(a.source) && typeof a.source.byte_length === 'number' && a.source.byte_length > 0) {
    detail = { key: 'chat.confirm_fact_bytes', values: { bytes: a.source.byte_length } };
  }
  const location =
    kind === 'document_export' || kind === 'task_cancel'
      ? 'chat.confirm_ns_system'
      : kind.startsWith('synapse_') || kind === 'action'
        ? 'chat.confirm_ns_cloud'
        : sanctum
          ? 'chat.confirm_ns_sanctum'
          : 'chat.confirm_ns_master';
  const split = target.lastIndexOf('/');
  return {
    kind,
    isWrite,
    folder: sanctum ? '' : split >= 0 ? target.slice(0, split) : '',
    name: sanctum ? '••••••' : split >= 0 ? target.slice(split + 1) : target,
    facts,
    detail,
    location,
    questionKey: `chat.confirm_q_${kind}`,
    options: isWrite ? OPTIONS[kind as 'create' | 'replace' | 'append' | 'patch'] : OPTIONS.action,
  };
}

// "docs/Plan.md" → "docs/Plan（2）.md"; "README" → "README（2）".
export function saveAsNewPath(path: string): string {
  const slash = path.lastIndexOf('/');
  const folder = path.slice(0, slash + 1);
  const name = path.slice(slash + 1);
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  return `${folder}${stem}\uFF082\uFF09${ext}`;
}

export function effectiveArgumentsForDecision(awaiting: PausedState['awaiting'], decision: OptionDecision): Record<string, unknown> {
  const a = awaiting.arguments;
  if (decision === 'save_as_new') return { ...a, path: saveAsNewPath(str(a.path)), operation: 'create_new', expected_revision: null };
  const ctx = isPlainObject(a.vault_context) ? a.vault_context : null;
  if (
    decision === 'approve' &&
    (awaiting.capability_id === 'sarv.vault.move' || awaiting.capability_id === 'sarv.vault.rename') &&
    a.reference_policy === 'leave_unchanged' &&
    ctx?.reference_check_complete === true &&
    typeof ctx.known_reference_count === 'number' &&
    ctx.known_reference_count > 0
  ) {
    return { ...a, vault_context: { ...ctx, leave_unchanged_authorized: true } };
  }
  return a;
}

// The user's choice on the card: the decision for the loop and the approval to add.
export function decide(
  runId: string,
  paused: PausedState,
  choice: OptionDecision,
  labelKey: string,
): { decision: Decision; approval: Approval | null } {
  const awaiting = paused.awaiting;
  if (choice === 'approve' || choice === 'save_as_new') {
    const effective = effectiveArgumentsForDecision(awaiting, choice);
    return {
      decision: { approved: true, effective_arguments: effective },
      approval: { run_id: runId, step_n: paused.step_n, call_id: awaiting.call_id, arguments_fingerprint: argumentsFingerprint(effective) },
    };
  }
  if (choice === 'decline_use_append') {
    return {
      decision: {
        approved: false,
        resolution: 'replan',
        reason:
          'The user refused to overwrite the file and wants only the new section appended with sarv.vault.append (the content holding only the new part).',
      },
      approval: null,
    };
  }
  if (labelKey === 'chat.confirm_opt_no') {
    return {
      decision: { approved: false, resolution: 'present_content', reason: 'Keep the generated text in the conversation instead of writing it.' },
      approval: null,
    };
  }
  return {
    decision: { approved: false, resolution: 'cancel', reason: 'The user cancelled; do not retry or switch to another capability.' },
    approval: null,
  };
}
