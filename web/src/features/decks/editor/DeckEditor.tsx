// The deck editor: the script on the left, the stage (one slide or the light
// table) in the middle, the AI, Edit and Settings tabs on the right, the media
// drawer over it. Window-wide keys while it shows; a pending save is written when
// it is left.
import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon, ResizeHandle } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { flushDeckSave, usePrismStore, type RightPanelTab } from '../state';
import { onPrismSettingsSectionsChanged, prismEditorOverlays, requestPresent } from './extensions';
import { Stage } from './Stage';
import { EditTab } from './EditTab';
import { SettingsTab } from './SettingsTab';
import { MediaDrawer } from './MediaDrawer';
import { LanguageBanner } from '../home/LanguageBanner';
import { DeckExportSection } from '../components/DeckExportSection';
import { PresentMode } from '../present/PresentMode';
import { registerPresentHandler, registerPrismSettingsSection } from './extensions';

// Present mode and the exports: what the stage's present button and Ctrl/Cmd+Shift+F
// open, and the export section of the Settings tab and of the top bar's pop-over.
let openPresent: ((slide: number) => void) | null = null;
registerPresentHandler((slide) => openPresent?.(slide));

// A change the export section makes to the deck (share fields) is kept and written at once.
const keepText = (text: string) => {
  usePrismStore.getState().setScriptContent(text);
  void flushDeckSave();
};

function ExportSection() {
  const t = useT();
  const presentation = usePrismStore((s) => s.presentation);
  const theme = usePrismStore((s) => s.render.theme);
  const path = usePrismStore((s) => s.currentFilePath);
  const text = usePrismStore((s) => s.scriptContent);
  if (!presentation || !path) return <section className="prism-section"><h3>{t('prism.studio.export_share')}</h3><p className="prism-hint">{t('prism.studio.export_needs_file')}</p></section>;
  return (
    <section className="prism-section" id="prism-settings-export">
      <h3>{t('prism.studio.export_share')}</h3>
      <DeckExportSection presentation={presentation} themeId={theme} deckPath={path} deckText={text} onDeckText={keepText} />
    </section>
  );
}
registerPrismSettingsSection({ id: 'export', order: 50, component: ExportSection });

const ScriptEditor = lazy(() => import('../script/ScriptEditor').then((m) => ({ default: m.ScriptEditor })));
const DirectorPanel = lazy(() => import('../director/DirectorPanel').then((m) => ({ default: m.DirectorPanel })));

export const SCRIPT_PANE = { initial: 420, min: 200, max: 900 };
export const RIGHT_PANE = { initial: 390, min: 220, max: 600 };

// Whether a key press belongs to a text field (the script editor has its own undo).
export function typingTarget(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  if (!el) return false;
  return !!el.closest('input, textarea, select, [contenteditable="true"], .cm-editor');
}

function useEditorKeys(presenting: boolean) {
  useEffect(() => {
    if (presenting) return;
    const down = (e: KeyboardEvent) => {
      const st = usePrismStore.getState();
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.shiftKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        requestPresent(st.currentSlideIndex);
        return;
      }
      if (mod && !e.shiftKey && e.key.toLowerCase() === 's') {
        e.preventDefault();
        void flushDeckSave();
        return;
      }
      if (typingTarget(e.target)) return;
      if (mod && e.key.toLowerCase() === 'z') {
        e.preventDefault();
        if (e.shiftKey) st.popRedo();
        else st.popUndo();
        return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      if (e.key === 'ArrowLeft') st.prevSlide();
      else if (e.key === 'ArrowRight') st.nextSlide();
    };
    window.addEventListener('keydown', down);
    return () => window.removeEventListener('keydown', down);
  }, [presenting]);
}

function TopBar({ detached, onPresent, exportOpen, onExport }: { detached: boolean; onPresent(): void; exportOpen: boolean; onExport(): void }) {
  const t = useT();
  const title = usePrismStore((s) => String(s.presentation?.frontmatter.title ?? '').trim());
  const dirty = usePrismStore((s) => s.isDirty);
  const count = usePrismStore((s) => s.presentation?.slides.length ?? 0);
  const theme = usePrismStore((s) => s.currentTheme);
  const editorState = usePrismStore((s) => s.editorState);
  const setEditorState = usePrismStore((s) => s.setEditorState);
  const closeDeck = usePrismStore((s) => s.closeDeck);
  return (
    <header className="fullpanel__bar prism-editor__bar">
      <button className="link-btn" id="prism-editor-back" onClick={() => void closeDeck(useAppStore.getState().vaultPath)} title={t('prism.studio.back_to_decks')}>
        <Icon name="back" size={16} /> {t('prism.studio.decks')}
      </button>
      {!detached && (
        <button className="link-btn" id="prism-back" onClick={() => { void flushDeckSave(); useAppStore.getState().setActivePanel('core'); }} title={t('prism.studio.back_to_workspace')}>
          {t('prism.studio.workspace')}
        </button>
      )}
      <div className="fullpanel__title"><Icon name="prism" /> PRISM</div>
      <div className="prism-deckbar" id="prism-deckbar">
        <span className="prism-deckbar__title">{title || t('prism.studio.untitled')}</span>
        <span className="prism-deckbar__meta">{t('prism.studio.deck_meta', { count, theme })}</span>
        <span className={`prism-deckbar__saved${dirty ? ' prism-deckbar__saved--dirty' : ''}`} id="prism-save-state">{dirty ? t('prism.studio.unsaved') : t('prism.studio.saved')}</span>
      </div>
      <div className="prism-editor__barActions">
        <button className={`prism-btn${exportOpen ? ' prism-btn--on' : ''}`} id="prism-export-open" disabled={!count} onClick={onExport}>{t('prism.studio.export_share_button')}</button>
        <button className="prism-btn prism-btn--accent" id="prism-present-open" disabled={count === 0} onClick={onPresent}>{t('prism.studio.present')}</button>
        <button
          className="prism-btn"
          id="prism-toggle-script"
          onClick={() => setEditorState(editorState === 'full-editor' ? 'focus-stage' : 'full-editor')}
          aria-pressed={editorState === 'full-editor'}
        >
          {editorState === 'full-editor' ? t('prism.studio.hide_script') : t('prism.studio.show_script')}
        </button>
        {detached && <span className="prism-editor__detached">{t('prism.studio.detached')}</span>}
      </div>
    </header>
  );
}

const TABS: { id: RightPanelTab; label: string }[] = [
  { id: 'ai', label: 'tab_ai' },
  { id: 'edit', label: 'tab_edit' },
  { id: 'settings', label: 'tab_settings' },
];

function RightPanel() {
  const t = useT();
  const tab = usePrismStore((s) => s.rightPanelTab);
  const setTab = usePrismStore((s) => s.setRightPanelTab);
  // Sections other parts of the studio register show up as they arrive.
  useSyncExternalStore(onPrismSettingsSectionsChanged, () => prismEditorOverlays().length);
  return (
    <aside className="prism-right" id="prism-right-panel">
      <LanguageBanner />
      <nav className="prism-tabs" role="tablist">
        {TABS.map((x) => (
          <button key={x.id} role="tab" aria-selected={tab === x.id} className={`prism-tab${tab === x.id ? ' prism-tab--on' : ''}`} data-tab={x.id} onClick={() => setTab(x.id)}>
            {t(`prism.studio.${x.label}`)}
          </button>
        ))}
      </nav>
      <div className="prism-right__body">
        {tab === 'ai' && (
          <Suspense fallback={<div className="prism-loading">PRISM</div>}>
            <DirectorPanel />
          </Suspense>
        )}
        {tab === 'edit' && <EditTab />}
        {tab === 'settings' && <SettingsTab />}
      </div>
    </aside>
  );
}

// The top bar's export pop-over and present mode read the whole deck; they are their own
// components, so that a change of the deck text draws them again and not the editor around them.
function ExportPop() {
  const t = useT();
  const presentation = usePrismStore((s) => s.presentation);
  const theme = usePrismStore((s) => s.render.theme);
  const path = usePrismStore((s) => s.currentFilePath);
  const text = usePrismStore((s) => s.scriptContent);
  if (!presentation || !path) return null;
  return (
    <div className="prism-export-pop" id="prism-export-pop">
      <h3>{t('prism.studio.export_share')}</h3>
      <DeckExportSection presentation={presentation} themeId={theme} deckPath={path} deckText={text} onDeckText={keepText} />
    </div>
  );
}

function Presenting({ start, onExit }: { start: number; onExit(): void }) {
  const presentation = usePrismStore((s) => s.presentation);
  const theme = usePrismStore((s) => s.render.theme);
  if (!presentation) return null;
  return <PresentMode presentation={presentation} themeId={theme} startIndex={start} onSlideChange={(i) => usePrismStore.getState().setCurrentSlideIndex(i)} onExit={onExit} />;
}

export function DeckEditor({ detached = false }: { detached?: boolean }) {
  const t = useT();
  const editorState = usePrismStore((s) => s.editorState);
  const showMedia = usePrismStore((s) => s.showMediaPanel);
  // Each deck gets an editor of its own (its own undo history).
  const deckEpoch = usePrismStore((s) => s.deckEpoch);
  const [scriptW, setScriptW] = useState(SCRIPT_PANE.initial);
  const [rightW, setRightW] = useState(RIGHT_PANE.initial);
  const [presenting, setPresenting] = useState<number | null>(null);
  const [exportOpen, setExportOpen] = useState(false);
  useEffect(() => {
    openPresent = (slide) => setPresenting(slide);
    return () => {
      openPresent = null;
    };
  }, []);
  useEditorKeys(presenting !== null);
  // Leaving the editor writes what is pending (text and chat).
  useEffect(
    () => () => {
      void flushDeckSave();
      void usePrismStore.getState().saveDeckChat();
    },
    [],
  );
  useSyncExternalStore(onPrismSettingsSectionsChanged, () => prismEditorOverlays().length);
  const showScript = editorState === 'full-editor' || editorState === 'focus-script';
  const showStage = editorState !== 'focus-script';
  const showRight = editorState === 'full-editor';
  return (
    <div className="fullpanel prism-editor" id="prism-panel" data-view="editor" data-editor-state={editorState}>
      <TopBar detached={detached} onPresent={() => setPresenting(usePrismStore.getState().currentSlideIndex)} exportOpen={exportOpen} onExport={() => setExportOpen((v) => !v)} />
      {exportOpen && <ExportPop />}
      {presenting !== null && <Presenting start={presenting} onExit={() => setPresenting(null)} />}
      <div className="prism-editor__body">
        {showScript && (
          <>
            <section className="prism-script" id="prism-script-pane" style={{ width: editorState === 'focus-script' ? undefined : scriptW, flex: editorState === 'focus-script' ? 1 : undefined }}>
              <Suspense fallback={<div className="prism-loading">{t('prism.studio.the_script')}</div>}>
                <ScriptEditor key={deckEpoch} />
              </Suspense>
            </section>
            {showStage && (
              <ResizeHandle side="left" currentWidth={scriptW} minWidth={SCRIPT_PANE.min} maxWidth={SCRIPT_PANE.max} label={t('prism.studio.resize_script')} onResizePreview={setScriptW} onResizeCommit={setScriptW} />
            )}
          </>
        )}
        {showStage && <Stage />}
        {showRight && (
          <>
            <ResizeHandle side="right" currentWidth={rightW} minWidth={RIGHT_PANE.min} maxWidth={RIGHT_PANE.max} label={t('prism.studio.resize_panel')} onResizePreview={setRightW} onResizeCommit={setRightW} />
            <div style={{ width: rightW, display: 'flex', minWidth: 0 }}>
              <RightPanel />
            </div>
          </>
        )}
      </div>
      {showMedia && <MediaDrawer />}
      {prismEditorOverlays().map(([id, C]) => (
        <C key={id} />
      ))}
    </div>
  );
}
