// The environment the local handlers run in: the open Vault, the project boundary of
// the conversation and the collaborators a handler calls (replaceable in tests and
// wired by the features that own them).
import type { ReferenceScan } from './references';
import type { PageReader } from './export-source';
import type { GatedBytes, MediaAttachmentStore } from './media';
import type { ScopeSnapshot, VaultPatchSnapshotLedger } from './scope';

export interface ContextAtlasState {
  atlas_revision?: string;
  indexed_through_ordinal?: number;
}

export interface LegacyContextArtifact {
  artifact_id: string;
  source_start_ordinal: number;
  source_end_ordinal: number;
}

export interface ProjectAddResult {
  added: number;
  blocked_private: number;
  missing: string[];
  stamped_md: string[];
  ledger_files: string[];
  rejected: number;
}

export interface HandlerEnv {
  vaultPath: string;
  settings: { serverUrl: string; apiKey: string; [k: string]: unknown };
  scopeSource?: ScopeSnapshot | null;
  reconcileVaultMutation?: (result: unknown) => unknown;
  contextAtlasSource?: () => ContextAtlasState | null;
  contextRehydrationSource?: () => LegacyContextArtifact | null;
  patchSnapshots?: VaultPatchSnapshotLedger;
  resolveMarkdownName?: (requestedName: string) => Promise<string>;
  referenceProjection?: (vaultRoot: string, target: string) => Promise<ReferenceScan>;
  readDocumentExportPage?: PageReader;
  verifyDocumentExportSource?: (args: Record<string, unknown>) => Promise<boolean>;
  documentExport?: (args: Record<string, unknown>, where: { vaultPath: string; currentFilePath: string }) => Promise<unknown>;
  documentExportDeliveryMode?: 'save_file' | 'native_share_sheet';
  // Recall for the model (the retrieval agent's compile and `cfp_recall_for_ai`).
  retrieveForAi?: (request: Record<string, unknown>, hostQueryContext: Record<string, unknown>, timeoutSecs: number) => Promise<unknown>;
  // The private-domain read gate for bytes sent to the cloud.
  readBytesForCloud?: (absolutePath: string) => Promise<GatedBytes>;
  // Adds Vault-relative paths to a project (the built-in project membership when absent).
  addRelPathsToProject?: (projectId: string, relPaths: string[], via: string) => Promise<ProjectAddResult>;
  media?: MediaAttachmentStore;
}
