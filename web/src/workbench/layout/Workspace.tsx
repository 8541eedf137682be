// The main workspace: the sidebar (card home and its views, the Vault library)
// with its resize handle, the editor area, and the assistant panel with its handle.
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { useT } from '../../platform/i18n';
import { Icon, ResizeHandle } from '../../ui';
import { lastComponent } from '../../base/paths';
import { slot, sidebarView } from '../registry';
import { IndexStatus } from '../index-drive/IndexStatus';
import { useSidebarNav } from '../navigation';
import { useAppStore } from '../workspace';

export const SIDEBAR = { initial: 320, min: 180, max: 720 };
export const AI_PANEL = { initial: 480, min: 280, max: 1200 };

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
  const toggleAIPanel = useAppStore((s) => s.toggleAIPanel);
  const isSidebarOpen = useAppStore((s) => s.isSidebarOpen);
  const isAIPanelOpen = useAppStore((s) => s.isAIPanelOpen);
  return (
    <div className="topbar">
      <button className={`icon-btn${isSidebarOpen ? ' icon-btn--on' : ''}`} onClick={toggleSidebar} title={t('shell.toggle_sidebar')} aria-label={t('shell.toggle_sidebar')}>
        <Icon name="sidebar" />
      </button>
      <div className="topbar__spacer" />
      <IndexStatus />
      <button className={`icon-btn${isAIPanelOpen ? ' icon-btn--on' : ''}`} onClick={toggleAIPanel} title={t('shell.toggle_assistant')} aria-label={t('shell.toggle_assistant')}>
        <Icon name="panel" />
      </button>
    </div>
  );
}

export function Workspace() {
  const t = useT();
  const isSidebarOpen = useAppStore((s) => s.isSidebarOpen);
  const isAIPanelOpen = useAppStore((s) => s.isAIPanelOpen);
  const [sidebarWidth, setSidebarWidth] = useState(SIDEBAR.initial);
  const [aiWidth, setAiWidth] = useState(AI_PANEL.initial);
  const [resizing, setResizing] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const Editor = slot('editor');
  const Assistant = slot('assistant');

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
          <aside className="ai-panel" aria-label={t('chat.title')}>{Assistant && <Assistant />}</aside>
        </>
      )}
    </div>
  );
}
