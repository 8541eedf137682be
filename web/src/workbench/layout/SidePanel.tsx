// The assistant side panel: shows the registered panel `activePanel` names, loading its
// code the first time. A panel that keeps running while another one is in front (the
// chat, whose streaming turn goes on) stays mounted and is only hidden.
import { Suspense, useEffect, useReducer, useRef, useState } from 'react';
import { useT } from '../../platform/i18n';
import { firstScreenQuiet, onSidePanelsChanged, registeredSidePanels, sidePanelFor, type SidePanelId } from '../registry';
import { useAppStore } from '../workspace';

// The mark stands still at its pulse's first look until the page is quiet after the
// first screen: a running pulse is a layer of its own and a frame on every tick, which
// the first screen's frames would pay for.
export function SidePanelLoading() {
  const t = useT();
  const [pulse, setPulse] = useState(false);
  useEffect(() => {
    let live = true;
    void firstScreenQuiet().then(() => live && setPulse(true));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="side-panel__loading" role="status" aria-label={t('common.loading')}>
      <span className={`side-panel__glyph${pulse ? ' side-panel__glyph--pulse' : ''}`} aria-hidden="true">⬡</span>
    </div>
  );
}

export function SidePanelHost() {
  const activePanel = useAppStore((s) => s.activePanel);
  const [, panelsChanged] = useReducer((n: number) => n + 1, 0);
  useEffect(() => onSidePanelsChanged(panelsChanged), []);
  const shown = useRef(new Set<SidePanelId>());
  const current = sidePanelFor(activePanel);
  if (current?.keepMounted) shown.current.add(current.id);
  return (
    <>
      {registeredSidePanels().map((panel) => {
        const front = panel.id === current?.id;
        if (!front && !(panel.keepMounted && shown.current.has(panel.id))) return null;
        const Panel = panel.component;
        return (
          <div key={panel.id} className="side-panel__page" data-panel={panel.id} hidden={!front}>
            <Suspense fallback={<SidePanelLoading />}>
              <Panel />
            </Suspense>
          </div>
        );
      })}
    </>
  );
}
