// What the chat does right after the assistant lands an HTML page: mark it
// "checking", run the gate, spend the turn's one automatic repair on a fresh page
// with a delivery blocker, and hand the model the instruction it must follow.
import { sha256Hex } from '../../../base/encoding';
import type { ProducedOutput } from '../records/produced-output';
import {
  postCommitInstruction,
  scanHtmlExternalResources,
  shouldAutomaticallyRepairHtmlArtifact,
  summarizeHtmlArtifactAutomaticRepairIssues,
  summarizeHtmlArtifactQualityIssues,
  makeReport,
  type HtmlQualityReport,
} from './artifact';
import type { HtmlArtifactMetadataPatch } from './ledger';

export interface RepairBudget {
  left: number;
}
// One automatic repair per turn; a turn that is itself a repair request gets none.
export const repairBudget = (isRepairTurn: boolean): RepairBudget => ({ left: isRepairTurn ? 0 : 1 });

export interface PostCommitInput {
  path: string;            // Vault-relative
  operation: 'write' | 'patch';
  content?: string;        // the written text (writes)
  revision?: string;       // "sha256:<hex>" (patches)
  earlier?: ProducedOutput; // an earlier output of the same path in this conversation
  budget: RepairBudget;
  readText: (path: string) => Promise<string>;
  runGate: (source: string, signal?: AbortSignal) => Promise<HtmlQualityReport>;
  show: (output: ProducedOutput) => void;
  // Keeps the page's state in the Vault's ledger; its failures never stop the turn.
  store?: (patch: HtmlArtifactMetadataPatch) => Promise<unknown>;
  signal?: AbortSignal;
}

// The ledger's view of an output: its domains, quality and repair fields.
export function ledgerPatchOf(o: ProducedOutput): HtmlArtifactMetadataPatch {
  return {
    external_domains: o.html_external_domains,
    quality_status: o.html_quality_status,
    quality_issues: o.html_quality_issues,
    quality_checked_at: o.html_quality_checked_at,
    quality_repair_count: o.html_quality_repair_count,
    quality_repair_state: o.html_quality_repair_state,
  };
}

export interface PostCommitResult {
  status: HtmlQualityReport['status'];
  repair_instruction?: string;
  model_instruction?: string;
  output: ProducedOutput;
}

export async function readCommittedHtmlArtifactSnapshot(path: string, revision: string | undefined, read: (p: string) => Promise<string>): Promise<string> {
  if (!revision || !/^sha256:[0-9a-f]{64}$/.test(revision)) throw new Error('Patch 回执缺少可验证的新版本号');
  const text = await read(path);
  if ((await sha256Hex(text)) !== revision.slice(7)) throw new Error('Patch 落盘后文件又发生了变化，本次质量复测已停止');
  return text;
}

export async function htmlArtifactPostCommit(i: PostCommitInput): Promise<PostCommitResult> {
  const label = i.path.split('/').pop() ?? i.path;
  let source: string | null = null;
  let report: HtmlQualityReport | null = null;
  try {
    source = i.operation === 'patch' ? await readCommittedHtmlArtifactSnapshot(i.path, i.revision, i.readText) : i.content ?? (await i.readText(i.path));
  } catch (e) {
    report = makeReport('error', [{ code: 'gate_runtime', detail: `Patch snapshot: ${e instanceof Error ? e.message : String(e)}` }], false);
  }
  const domains = source ? [...new Set(scanHtmlExternalResources(source).map((r) => r.domain))] : [];
  const output: ProducedOutput = { kind: 'document', label, path: i.path };
  if (domains.length > 0) output.html_external_domains = domains;
  if (i.earlier?.html_quality_repair_count === 1) {
    output.html_quality_repair_count = 1;
    output.html_quality_repair_state = i.earlier.html_quality_repair_state === 'requested' ? 'completed' : i.earlier.html_quality_repair_state;
  }
  const store = async (o: ProducedOutput) => {
    await i.store?.(ledgerPatchOf(o)).catch(() => undefined);
  };
  const checking: ProducedOutput = { ...output, html_quality_status: 'checking' };
  i.show(checking);
  await store(checking);
  if (!report && source !== null) {
    try {
      report = await i.runGate(source, i.signal);
    } catch (e) {
      if (i.signal?.aborted) throw e;
      report = makeReport('error', [{ code: 'gate_runtime', detail: e instanceof Error ? e.message : String(e) }], domains.length > 0);
    }
  }
  const r = report!;
  const repairing = i.operation !== 'patch' && i.budget.left > 0 && shouldAutomaticallyRepairHtmlArtifact(r);
  if (repairing) {
    i.budget.left -= 1;
    output.html_quality_repair_count = 1;
    output.html_quality_repair_state = 'requested';
  }
  const summaries = summarizeHtmlArtifactQualityIssues(r);
  output.html_quality_status = r.status;
  if (summaries.length > 0) output.html_quality_issues = summaries.slice(0, 8);
  output.html_quality_checked_at = r.checked_at;
  i.show(output);
  await store(output);
  return repairing
    ? { status: r.status, output, repair_instruction: postCommitInstruction(i.path, r.status, summarizeHtmlArtifactAutomaticRepairIssues(r), true) }
    : { status: r.status, output, model_instruction: postCommitInstruction(i.path, r.status, summaries, false) };
}
