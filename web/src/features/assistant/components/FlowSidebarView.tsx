// The Dodi as the sidebar hosts it: the registry of the open Vault, origins and
// outputs opened in the workspace (a conversation in the assistant panel).
import { service, useAppStore, useCloudAccess, useSidebarNav } from '../../../workbench';
import { resolveFlowArtifactPath } from '../flow/records';
import { useFlowTaskRegistry } from '../flow/registry';
import { FlowTasksPanel } from './FlowTasksPanel';

export function FlowSidebarView({ onOpenChat }: { onOpenChat?: (chatFilename: string) => void }) {
  const vaultPath = useAppStore((s) => s.vaultPath) ?? '';
  const serverUrl = useCloudAccess((s) => s.serverUrl);
  const apiKey = useCloudAccess((s) => s.apiKey);
  const openFile = useAppStore((s) => s.openFile);
  const { registry, state } = useFlowTaskRegistry({ serverUrl, apiKey }, vaultPath);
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
      targetRunId={null}
      onTargetConsumed={() => undefined}
      onOpenArtifact={(_run, a) => {
        // Audio plays in the audio engine when one is there.
        const abs = a.kind === 'audio' ? resolveFlowArtifactPath(vaultPath, a.path) : null;
        const play = service('audio-open-at');
        if (abs && play) void play(abs, 0, true);
        else open(a.path);
      }}
      onOpenOrigin={(_run, origin) => {
        if (origin.kind === 'chat') {
          if (resolveFlowArtifactPath(vaultPath, origin.chatFilename)) onOpenChat?.(origin.chatFilename);
        } else {
          open(origin.path);
        }
      }}
    />
  );
}
