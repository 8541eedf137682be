// The shell draws a Rived Evor capture's status over the workspace and over the
// full-window Vized panel, once, whichever sidebar view is shown.
import { afterAll, describe, expect, it, vi } from 'vitest';
import { act, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { useBlackHoleStore } from '../features/knowledge/capture/capture';
import { RivedEvorSidebar } from '../features/knowledge/capture/RivedEvor';
import { CaptureStatus } from '../features/knowledge/capture/CaptureStatus';
import { registerSlot } from './registry';
import { useAppStore } from './workspace';
import { App } from './App';

vi.mock('./startup', () => ({
  startMainStartup: async () => undefined,
  startWindowDuties: () => () => undefined,
  startSessionSaving: () => () => undefined,
  runDetachedStartup: async () => undefined,
}));
vi.mock('./index-drive/open', () => ({ startIndexDrive: () => () => undefined }));
vi.mock('./updater/store', async (load) => ({ ...(await load<typeof import('./updater/store')>()), startUpdateTriggers: () => () => undefined }));
// The workspace as far as this needs: its sidebar shows the card home or a view.
const sidebar = vi.hoisted(() => ({ view: null as ComponentType | null, show: (_: ComponentType | null) => undefined as void }));
vi.mock('./layout/Workspace', async () => {
  const { useState } = await import('react');
  return {
    Workspace: () => {
      const [View, setView] = useState(() => sidebar.view);
      sidebar.show = (v) => setView(() => v);
      return <div id="workspace">{View ? <View /> : <div id="card-home" />}</div>;
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
registerSlot('prism-panel', () => <div id="prism-panel" />);
registerSlot('capture-status', CaptureStatus);

const host = document.createElement('div');
document.body.appendChild(host);
const root = createRoot(host);
afterAll(() => act(() => root.unmount()));
const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));

describe('the capture status at shell level', () => {
  it('stays in view over the card home, the Rived Evor view and the Vized panel, drawn once', async () => {
    act(() => useAppStore.setState({ vaultPath: '/nonexistent-vault', activePanel: 'chat' }));
    act(() => root.render(<App />));
    await settle();
    act(() => useBlackHoleStore.setState({ phase: 'processing', displayName: 'scan.png', displayMode: 'Vision' }));
    const steps: [string, string, ComponentType | null][] = [['chat', '#card-home', null], ['chat', '#rived-evor', RivedEvorSidebar], ['prism', '#prism-panel', null]];
    for (const [panel, surface, view] of steps) {
      act(() => useAppStore.setState({ activePanel: panel }));
      act(() => sidebar.show(view));
      await settle();
      expect(host.querySelector(surface), surface).not.toBeNull();
      expect([surface, host.querySelectorAll('#capture-status').length]).toEqual([surface, 1]);
      expect(host.querySelector('#capture-status')!.textContent).toContain('scan.png');
    }
    act(() => useBlackHoleStore.setState({ phase: 'complete', result: { notePath: '/nonexistent-vault/Rived Evor/scan.md', preview: 'A scanned page' } as never }));
    await settle();
    expect(host.querySelector('#capture-status')!.getAttribute('data-phase')).toBe('complete');
    expect(host.querySelector('#capture-status')!.textContent).toContain('A scanned page');
  });
});
