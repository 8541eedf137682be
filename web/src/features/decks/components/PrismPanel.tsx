// The Vized panel: the home view, the generation preview or the deck editor, by the
// store's view. In a detached window it is the window's only content and opens the
// deck the page names.
import { lazy, Suspense, useEffect, useLayoutEffect } from 'react';
import { pruneFontStacks } from '../../../ui';
import { entryParam } from '../../../workbench';
import { usePrismStore } from '../state';
import { hydratePrismLang } from '../home/language';
import { PrismHome } from '../home/PrismHome';
import { DeckEditor } from '../editor/DeckEditor';
import '../fonts';
import '../decks.css';
import '../studio.css';

const GeneratePreview = lazy(() => import('../generate/GeneratePreview').then((m) => ({ default: m.GeneratePreview })));

let detachedDeckOpened = false;

// The studio's own font stacks (studio.css), kept to installed or bundled families.
const STUDIO_FONT_STACKS = ['--script-mono', '--script-numeral'];

export function PrismPanel({ detached = false }: { detached?: boolean }) {
  const view = usePrismStore((s) => s.view);
  useLayoutEffect(() => pruneFontStacks(STUDIO_FONT_STACKS), []);
  useEffect(() => {
    void hydratePrismLang();
    if (detached && !detachedDeckOpened) {
      detachedDeckOpened = true;
      const deck = entryParam('deck');
      if (deck) void usePrismStore.getState().openDeckFile(deck).catch((e) => console.warn('[Vized] Failed to auto-open deck:', e));
    }
  }, [detached]);
  if (view === 'generating')
    return (
      <Suspense fallback={<div className="fullpanel prism-loading" id="prism-panel">PRISM</div>}>
        <GeneratePreview />
      </Suspense>
    );
  if (view === 'editor') return <DeckEditor detached={detached} />;
  return <PrismHome detached={detached} />;
}
