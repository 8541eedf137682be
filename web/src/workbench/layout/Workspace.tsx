// The main workspace: the sidebar (card home and its views, the Vault library)
// with its resize handle, the editor area, and the assistant panel with its handle.
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { create } from 'zustand';
import { useT } from '../../platform/i18n';
import { Icon, ResizeHandle } from '../../ui';
import { lastComponent } from '../../base/paths';
import { overlayComponents, slot, sidebarView } from '../registry';
import { IndexStatus } from '../index-drive/IndexStatus';
import { SidePanelHost } from './SidePanel';
import { useSidebarNav } from '../navigation';
import { useAppStore } from '../workspace';

export const SIDEBAR = { initial: 320, min: 180, max: 720 };
export const AI_PANEL = { initial: 480, min: 280, max: 1200 };
// The narrowest editor column that still reads as text (about 60 characters).
export const EDITOR_MIN = 480;

export interface PanelWishes {
  sidebarOpen: boolean;
  sidebarWidth: number;
  aiOpen: boolean;
  aiWidth: number;
}

// The widths the panels get in a window `total` pixels wide (null: not shown), so
// that the editor keeps at least EDITOR_MIN: the assistant panel and then the
// sidebar give way down to their minimum widths, then the assistant panel closes
// and the sidebar takes back what it can of its own width.
export function fitWorkspace(total: number, w: PanelWishes): { sidebar: number | null; ai: number | null } {
  let sidebar = w.sidebarOpen ? w.sidebarWidth : 0;
  let ai = w.aiOpen ? w.aiWidth : 0;
  let excess = sidebar + ai + EDITOR_MIN - total;
  if (excess > 0 && w.aiOpen) {
    const d = Math.min(excess, Math.max(0, ai - AI_PANEL.min));
    ai -= d;
    excess -= d;
  }
  if (excess > 0 && w.sidebarOpen) {
    const d = Math.min(excess, Math.max(0, sidebar - SIDEBAR.min));
    sidebar -= d;
    excess -= d;
  }
  if (excess > 0 && w.aiOpen) {
    return { sidebar: w.sidebarOpen ? Math.min(w.sidebarWidth, Math.max(SIDEBAR.min, total - EDITOR_MIN)) : null, ai: null };
  }
  return { sidebar: w.sidebarOpen ? sidebar : null, ai: w.aiOpen ? ai : null };
}

// Whether the assistant panel is on screen: open, and not closed for want of room.
export const useAssistantShown = create<{ shown: boolean }>(() => ({ shown: true }));

// The assistant toggle: closes a shown panel; a panel closed for want of room is
// made room for by closing the sidebar.
export function toggleAssistantPanel(): void {
  if (useAssistantShown.getState().shown) useAppStore.getState().setAIPanelOpen(false);
  else showAssistantPanel();
}

export function showAssistantPanel(panel?: string): void {
  const s = useAppStore.getState();
  if (panel) s.setActivePanel(panel);
  if (s.isAIPanelOpen && !useAssistantShown.getState().shown && s.isSidebarOpen) s.toggleSidebar();
  s.setAIPanelOpen(true);
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return width;
}

function SidebarHeader() {
  const t = useT();
  const vaultPath = useAppStore((s) => s.vaultPath);
  const vaultList = useAppStore((s) => s.vaultList);
  const view = useSidebarNav((s) => s.view);
  const open = useSidebarNav((s) => s.open);
  const setLibraryOpen = useSidebarNav((s) => s.setLibraryOpen);
  const name = vaultList.find((v) => v.path === vaultPath)?.name ?? (vaultPath ? lastComponent(vaultPath) : '');
  const current = view ? sidebarView(view) : undefined;
  const VaultTitle = slot('vault-header');
  return (
    <header className="sidebar__header" id="sidebar-header" data-vault={name}>
      {current ? (
        <button className="icon-btn" onClick={() => open(null)} aria-label={t('shell.home')} title={t('shell.home')}>
          <Icon name="back" />
        </button>
      ) : (
        <div className="brand-mark" aria-hidden="true">S</div>
      )}
      {!current && VaultTitle ? <VaultTitle /> : (
        <div className="sidebar__title">
          <div className="sidebar__vault">{current ? t(current.titleKey) : name}</div>
          <div className="sidebar__sub">{current ? name : t('shell.workspace')}</div>
        </div>
      )}
      <button className="icon-btn" onClick={() => setLibraryOpen(true)} aria-label={t('shell.libraries')} title={t('shell.libraries')} id="open-library">
        <Icon name="library" />
      </button>
    </header>
  );
}

function Sidebar() {
  const t = useT();
  const view = useSidebarNav((s) => s.view);
  const isLibraryOpen = useSidebarNav((s) => s.isLibraryOpen);
  const setLibraryOpen = useSidebarNav((s) => s.setLibraryOpen);
  const Home = slot('sidebar-home');
  const Library = slot('vault-library');
  const current = view ? sidebarView(view) : undefined;
  const View = current?.component;
  return (
    <aside className="sidebar" aria-label={t('shell.sidebar')}>
      <SidebarHeader />
      <div className="sidebar__body">
        <div className={`slide${View ? ' slide--out' : ''}`}>{Home && <Home />}</div>
        <div className={`slide slide--view${View ? '' : ' slide--hidden'}`}>{View && <View />}</div>
      </div>
      {Library && <Library isOpen={isLibraryOpen} onClose={() => setLibraryOpen(false)} />}
    </aside>
  );
}

function TopBar() {
  const t = useT();
  const toggleSidebar = useAppStore((s) => s.toggleSidebar);
  const isSidebarOpen = useAppStore((s) => s.isSidebarOpen);
  const isAIPanelOpen = useAssistantShown((s) => s.shown);
  const activePanel = useAppStore((s) => s.activePanel);
  return (
    <div className="topbar">
      <button className={`icon-btn${isSidebarOpen ? ' icon-btn--on' : ''}`} onClick={toggleSidebar} title={t('shell.toggle_sidebar')} aria-label={t('shell.toggle_sidebar')}>
        <Icon name="sidebar" />
      </button>
      <div className="topbar__spacer" />
      <IndexStatus />
      <button className={`icon-btn${isAIPanelOpen && activePanel === 'gamma' ? ' icon-btn--on' : ''}`} id="open-gamma-panel" onClick={() => showAssistantPanel(activePanel === 'gamma' ? 'chat' : 'gamma')} title="Gamma" aria-label="Gamma">
        <span aria-hidden="true" style={{ fontWeight: 700 }}>Γ</span>
      </button>
      <button className={`icon-btn${isAIPanelOpen ? ' icon-btn--on' : ''}`} onClick={toggleAssistantPanel} title={t('shell.toggle_assistant')} aria-label={t('shell.toggle_assistant')}>
        <Icon name="panel" />
      </button>
    </div>
  );
}

export function Workspace() {
  const t = useT();
  const sidebarOpen = useAppStore((s) => s.isSidebarOpen);
  const aiOpen = useAppStore((s) => s.isAIPanelOpen);
  const activePanel = useAppStore((s) => s.activePanel);
  const [sidebarWish, setSidebarWidth] = useState(SIDEBAR.initial);
  const [aiWish, setAiWidth] = useState(AI_PANEL.initial);
  const [resizing, setResizing] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const Editor = slot('editor');
  const overlays = overlayComponents();
  const fit = fitWorkspace(useWindowWidth(), { sidebarOpen, sidebarWidth: sidebarWish, aiOpen, aiWidth: aiWish });
  const isSidebarOpen = fit.sidebar !== null;
  const isAIPanelOpen = fit.ai !== null;
  const sidebarWidth = fit.sidebar ?? sidebarWish;
  const aiWidth = fit.ai ?? aiWish;
  useEffect(() => {
    if (useAssistantShown.getState().shown !== isAIPanelOpen) useAssistantShown.setState({ shown: isAIPanelOpen });
  }, [isAIPanelOpen]);

  const preview = (name: string) => (w: number) => root.current?.style.setProperty(name, `${w}px`);
  useEffect(() => {
    root.current?.style.setProperty('--workspace-sidebar-width', `${sidebarWidth}px`);
    root.current?.style.setProperty('--workspace-ai-panel-width', `${aiWidth}px`);
  }, [sidebarWidth, aiWidth]);

  return (
    <div
      ref={root}
      className={`workspace${resizing ? ' workspace--resizing' : ''}`}
      id="workspace"
      style={{ '--workspace-sidebar-width': `${sidebarWidth}px`, '--workspace-ai-panel-width': `${aiWidth}px` } as CSSProperties}
    >
      {isSidebarOpen && (
        <>
          <Sidebar />
          <ResizeHandle
            side="left"
            label={t('shell.resize_left')}
            currentWidth={sidebarWidth}
            minWidth={SIDEBAR.min}
            maxWidth={SIDEBAR.max}
            onResizePreview={preview('--workspace-sidebar-width')}
            onResizeCommit={setSidebarWidth}
            onResizeStart={() => setResizing(true)}
            onResizeEnd={() => setResizing(false)}
          />
        </>
      )}
      <main className="editor-area">
        <TopBar />
        <div className="editor-area__body">{Editor && <Editor />}</div>
      </main>
      {isAIPanelOpen && (
        <>
          <ResizeHandle
            side="right"
            label={t('shell.resize_right')}
            currentWidth={aiWidth}
            minWidth={AI_PANEL.min}
            maxWidth={AI_PANEL.max}
            onResizePreview={preview('--workspace-ai-panel-width')}
            onResizeCommit={setAiWidth}
            onResizeStart={() => setResizing(true)}
            onResizeEnd={() => setResizing(false)}
          />
          <aside className="ai-panel" aria-label={t('chat.title')} data-active-panel={activePanel}><SidePanelHost /></aside>
        </>
      )}
      {overlays.map((O, i) => <O key={i} />)}
    </div>
  );
}
