// The deck studio, full-window: the open deck's slides on the light table.
import { useState } from 'react';
import { errorText } from '../../../base/async';
import { useT } from '../../../platform/i18n';
import { fileService } from '../../../platform/vault';
import { EmptyState, Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { getTheme } from '../render/themes';
import { useVized } from '../state';
import { SlideLightTable } from './SlideLightTable';
import { DeckExportSection } from './DeckExportSection';
import { PresentMode } from '../present/PresentMode';
import '../fonts';
import '../decks.css';

export function PrismPanel({ detached = false }: { detached?: boolean }) {
  const t = useT();
  const setActivePanel = useAppStore((s) => s.setActivePanel);
  const file = useVized((s) => s.currentFile);
  const title = useVized((s) => s.presentation?.frontmatter.title);
  const count = useVized((s) => s.presentation?.slides.length ?? 0);
  const theme = useVized((s) => s.theme);
  const error = useVized((s) => s.openError);
  const presentation = useVized((s) => s.presentation);
  const content = useVized((s) => s.content);
  const current = useVized((s) => s.currentSlideIndex);
  const [presenting, setPresenting] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  // The deck text with new front-matter fields: kept in the store and written at once.
  const keepText = (text: string) => {
    useVized.getState().setContent(text);
    if (file) void fileService.writeText(file, text).catch((e) => console.warn('[Vized] Deck not saved:', errorText(e)));
  };
  return (
    <div className="fullpanel" id="prism-panel">
      <header className="fullpanel__bar">
        {!detached && (
          <button className="link-btn" onClick={() => setActivePanel('chat')} id="prism-back">
            <Icon name="back" size={16} /> {t('prism.back_to_workspace')}
          </button>
        )}
        <div className="fullpanel__title"><Icon name="prism" /> PRISM</div>
        {file && (
          <div className="prism-deckbar" id="prism-deckbar">
            <span className="prism-deckbar__title">{title}</span>
            <span className="prism-deckbar__meta">{t('prism.deck_meta', { count, theme: getTheme(theme).name })}</span>
          </div>
        )}
        {file && presentation && (
          <div className="prism-deckbar__actions">
            <button className={`btn btn--ghost${exportOpen ? ' btn--on' : ''}`} id="prism-export-open" onClick={() => setExportOpen((v) => !v)}>Export &amp; Share</button>
            <button className="btn btn--primary" id="prism-present-open" disabled={count === 0} onClick={() => setPresenting(true)}>▶ Present</button>
          </div>
        )}
      </header>
      {exportOpen && file && presentation && (
        <div className="prism-export-pop" id="prism-export-pop">
          <h3>Export and Share</h3>
          <DeckExportSection presentation={presentation} themeId={theme} deckPath={file} deckText={content} onDeckText={keepText} />
        </div>
      )}
      {presenting && presentation && (
        <PresentMode presentation={presentation} themeId={theme} startIndex={current} onSlideChange={(i) => useVized.getState().setCurrentSlide(i)} onExit={() => setPresenting(false)} />
      )}
      <div className="fullpanel__body prism-panel__body">
        {file ? (
          <SlideLightTable />
        ) : (
          <EmptyState icon="prism" title={error ? t('prism.open_failed') : t('prism.empty_title')} body={error ?? t('prism.empty_body')} />
        )}
      </div>
    </div>
  );
}
