// The Dodi as the sidebar hosts it: the registry of the open Vault, a navigation
// request as its target, origins and outputs opened in the workspace.
import { vaultRoot } from '../../../base/paths';
import { useAppStore, useNavRequestStore, useSidebarNav } from '../../../workbench';
import { resolveFlowArtifactPath } from '../flow/records';
import { useFlowTaskRegistry } from '../flow/registry';
import { FlowTasksPanel } from './FlowTasksPanel';

export function FlowSidebarView() {
  const vaultPath = useAppStore((s) => s.vaultPath) ?? '';
  const serverUrl = useAppStore((s) => s.settings.serverUrl);
  const apiKey = useAppStore((s) => s.settings.apiKey);
  const openFile = useAppStore((s) => s.openFile);
  const { registry, state } = useFlowTaskRegistry({ serverUrl, apiKey }, vaultPath);
  const request = useNavRequestStore((s) => s.flowRunToOpen);
  const clearFlowRun = useNavRequestStore((s) => s.clearFlowRun);
  const requestOpenSession = useNavRequestStore((s) => s.requestOpenSession);
  const sameVault = request && request.vaultPath === vaultRoot(vaultPath);
  const open = (rel: string) => {
    const abs = resolveFlowArtifactPath(vaultPath, rel);
    if (abs) openFile(abs);
  };
  return (
    <FlowTasksPanel
      registry={registry}
      state={state}
      vaultPath={vaultPath}
      onBack={() => useSidebarNav.getState().open(null)}
      targetRunId={sameVault ? request.runId : null}
      onTargetConsumed={(id) => clearFlowRun(id)}
      onOpenArtifact={(_run, a) => open(a.path)}
      onOpenOrigin={(_run, origin) => {
        if (origin.kind === 'chat') {
          const abs = resolveFlowArtifactPath(vaultPath, origin.chatFilename);
          if (abs) requestOpenSession(abs);
        } else {
          open(origin.path);
        }
      }}
    />
  );
}
