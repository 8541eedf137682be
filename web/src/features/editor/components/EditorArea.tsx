// The editor area: the tab strip with back and forward, and the active surface.
import { useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { lastComponent } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { EmptyState, Icon, keyHint } from '../../../ui';
import { documentCanvas, documentCanvasVersion, isDocumentSurface, subscribeDocumentCanvases, lazyComponent, loadEditorExtensions, mainEntryMode, openEditorInNewWindow, service, slot, surface, tabLabel, useAppStore } from '../../../workbench';
import { DocumentView } from './DocumentView';
// With the page's other styles, in the same order, though the viewer's code loads later.
import '../preview/pdf-text.css';
import { mediaKind } from '../preview/media';

// Documents of text the text editor opens; other documents show read-only.
const TEXT_EXT = /\.(md|markdown|txt|json|ya?ml|csv)$/i;

// The text editor (CodeMirror with the live preview) loads when the first note opens.
const MarkdownEditor = lazyComponent(async () => {
  const [m] = await Promise.all([import('./MarkdownEditor'), loadEditorExtensions()]);
  return m.MarkdownEditor;
});
// The viewer of images, audio, video and PDF files loads when the first one opens.
const MediaViewer = lazyComponent(async () => (await import('./MediaViewer')).MediaViewer);

// A document tab's name edited in place: Enter or leaving confirms, Escape cancels.
function TabRename({ tab, onEnd }: { tab: string; onEnd: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const ended = useRef(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    const dot = el.value.lastIndexOf('.');
    el.setSelectionRange(0, dot > 0 ? dot : el.value.length);
  }, []);
  const end = (confirm: boolean) => {
    if (ended.current) return;
    ended.current = true;
    const name = ref.current?.value ?? '';
    onEnd();
    if (confirm) void service('files-rename')?.(tab, name);
  };
  return (
    <input
      ref={ref}
      className="tab__rename"
      id="tab-rename"
      defaultValue={lastComponent(tab)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.nativeEvent.isComposing) end(true);
        if (e.key === 'Escape') end(false);
        e.stopPropagation();
      }}
      onBlur={() => end(true)}
    />
  );
}

function TabStrip() {
  const t = useT();
  const tabs = useAppStore((s) => s.openTabs);
  const active = useAppStore((s) => s.activeFile);
  const setActive = useAppStore((s) => s.setActiveFile);
  const close = useAppStore((s) => s.closeTab);
  const back = useAppStore((s) => s.goBack);
  const forward = useAppStore((s) => s.goForward);
  const canBack = useAppStore((s) => s.canGoBack());
  const canForward = useAppStore((s) => s.canGoForward());
  const [renaming, setRenaming] = useState<string | null>(null);
  const detached = mainEntryMode() !== 'main';
  return (
    <div className="tabs" role="tablist">
      <button className="icon-btn" disabled={!canBack} onClick={back} aria-label={t('editor.back')} title={keyHint(t('editor.go_back'))} id="go-back"><Icon name="back" size={16} /></button>
      <button className="icon-btn icon-btn--flip" disabled={!canForward} onClick={forward} aria-label={t('editor.forward')} title={keyHint(t('editor.go_forward'))} id="go-forward"><Icon name="back" size={16} /></button>
      <div className="tabs__list">
        {tabs.map((tab) => (
          <div key={tab} className={`tab${tab === active ? ' tab--active' : ''}`} role="tab" aria-selected={tab === active}>
            {renaming === tab ? <TabRename tab={tab} onEnd={() => setRenaming(null)} /> : (
              <button className="tab__label" onClick={() => setActive(tab)} title={isDocumentSurface(tab) ? tab : undefined}
                onDoubleClick={() => { if (isDocumentSurface(tab)) setRenaming(tab); }}
                onMouseDown={(e) => { if (e.button === 1) { e.preventDefault(); close(tab); } }}>{tabLabel(tab, t)}</button>
            )}
            <button className="tab__close" onClick={() => close(tab)} aria-label={t('editor.close_tab')} title={t('editor.close_tab')}><Icon name="close" size={12} /></button>
          </div>
        ))}
      </div>
      {!detached && active && isDocumentSurface(active) && (
        <button className="icon-btn" onClick={() => void openEditorInNewWindow(active)} title={t('editor.open_in_window')} aria-label={t('editor.open_in_window')} id="open-in-window">
          <Icon name="window" size={16} />
        </button>
      )}
    </div>
  );
}

export function EditorArea() {
  const t = useT();
  const active = useAppStore((s) => s.activeFile);
  const hasTabs = useAppStore((s) => s.openTabs.length > 0);
  // A canvas may claim a path once its content is known.
  useSyncExternalStore(subscribeDocumentCanvases, documentCanvasVersion);
  let body;
  if (!active) {
    body = (
      <div className="editor__empty" id="editor-empty">
        <div className="editor__empty-mark" aria-hidden="true">⬡</div>
        <p className="editor__empty-text">{t('editor.select_file')}</p>
      </div>
    );
  } else if (isDocumentSurface(active)) {
    const Canvas = documentCanvas(active);
    body = Canvas ? <Canvas key={active} filePath={active} />
      : mediaKind(active) ? <MediaViewer key={active} path={active} />
      : TEXT_EXT.test(active) ? <MarkdownEditor key={active} path={active} />
        : <DocumentView path={active} />;
  } else {
    const Surface = surface(active);
    body = Surface ? <Surface /> : <EmptyState icon="module" title={t('editor.surface_missing_title')} body={t('editor.surface_missing_body')} />;
  }
  const Overlay = slot('editor-overlay');
  return (
    <div className="editor" id="editor">
      {hasTabs && <TabStrip />}
      <div className="editor__surface">{body}</div>
      {Overlay && <Overlay />}
    </div>
  );
}
