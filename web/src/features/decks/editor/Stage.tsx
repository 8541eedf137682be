// The stage: the current slide at the zoom of the stage (100% fits it), or every
// slide on the light table; the layout picker for a new slide.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { t as tr, useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { SlideLightTable } from '../components/SlideLightTable';
import { SlideRenderer } from '../components/SlideRenderer';
import { CATEGORY_ORDER, getLayoutsByCategory, getLocalizedCategoryName, getLocalizedLayoutDescription, getLocalizedLayoutName } from '../layouts/registry';
import { parseSlide } from '../format/deck';
import { CANVAS_H, CANVAS_W } from '../render/slide-html';
import { usePrismStore } from '../state';
import { requestPresent } from './extensions';
import { removeAllSlideImages, scriptLineForText } from './stage-logic';
import { attachStageZoom, ZOOM_BUTTON_STEP } from './zoom';

// Light-table columns at a zoom: 4 up to 60, 3 up to 90, 2 up to 130, else 1.
export const lightTableColumns = (zoom: number) => (zoom <= 60 ? 4 : zoom <= 90 ? 3 : zoom <= 130 ? 2 : 1);

const TEXT_TAGS = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'span', 'li', 'strong', 'em', 'code', 'b', 'i']);

function SingleSlide() {
  const t = useT();
  const slide = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]);
  const theme = usePrismStore((s) => s.render.theme);
  const zoom = usePrismStore((s) => s.stageZoom);
  const ref = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const el = ref.current!;
    const ro = new ResizeObserver(() => setBox({ w: el.clientWidth - 48, h: el.clientHeight - 48 }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const fit = Math.max(0, Math.min(box.w / CANVAS_W, box.h / CANVAS_H));
  const w = Math.floor(CANVAS_W * fit * (zoom / 100));
  const h = Math.floor(CANVAS_H * fit * (zoom / 100));
  // A click on a text element scrolls the script to its line.
  const onClick = (e: React.MouseEvent) => {
    const target = e.nativeEvent.composedPath()[0];
    if (!(target instanceof Element) || !slide) return;
    const tag = target.tagName.toLowerCase();
    if (!TEXT_TAGS.has(tag) && !(tag === 'div' && target.childElementCount === 0)) return;
    const text = (target.textContent ?? '').trim();
    if (text.length < 2) return;
    const st = usePrismStore.getState();
    const line = scriptLineForText(st.scriptContent, st.currentSlideIndex, text);
    if (line !== null) st.setScriptScrollTarget(line);
  };
  return (
    <div className="prism-stage__view" ref={ref} id="prism-stage-view">
      {slide && w > 0 && (
        <div className="prism-stage__slide" style={{ width: w, height: h }} onClick={onClick} data-stage-slide={slide.index}>
          <SlideRenderer slide={slide} themeId={theme} style={{ width: '100%', height: '100%' }} />
          {slide.image && (
            <div className="prism-stage__imageTools">
              <button className="prism-btn prism-btn--glass" onClick={(e) => { e.stopPropagation(); console.info('[Vized] Regenerate image asked for slide', slide.index + 1); }}>{t('prism.studio.regenerate_image')}</button>
              <button
                className="prism-btn prism-btn--glass"
                id="prism-remove-image"
                onClick={(e) => {
                  e.stopPropagation();
                  const st = usePrismStore.getState();
                  st.editText((t) => removeAllSlideImages(t, st.currentSlideIndex));
                }}
              >
                {t('prism.studio.remove_image')}
              </button>
            </div>
          )}
        </div>
      )}
      {!slide && <div className="prism-table__empty">{t('prism.no_slides')}</div>}
    </div>
  );
}

const SAMPLE = (layout: string, body = tr('prism.studio.sample_body')) => parseSlide(`<!-- layout: ${layout} -->\n# ${tr('prism.studio.sample_title')}\n\n${body}`, 0);

export function LayoutThumb({ id, theme, body }: { id: string; theme: string; body?: string }) {
  const [slide] = useState(() => SAMPLE(id, body));
  return <SlideRenderer slide={slide} themeId={theme} className="prism-picker__thumb" />;
}

export function LayoutPicker({ onPick, onClose }: { onPick(id: string): void; onClose(): void }) {
  const t = useT();
  const theme = usePrismStore((s) => s.render.theme);
  const [cat, setCat] = useState<string>(CATEGORY_ORDER[0]);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    window.addEventListener('keydown', key);
    window.addEventListener('mousedown', down);
    return () => {
      window.removeEventListener('keydown', key);
      window.removeEventListener('mousedown', down);
    };
  }, [onClose]);
  return (
    <div className="prism-picker" ref={ref} id="prism-layout-picker" role="dialog" aria-label={t('prism.studio.choose_layout')}>
      <nav className="prism-picker__tabs">
        {CATEGORY_ORDER.map((c) => (
          <button key={c} className={`prism-chip${c === cat ? ' prism-chip--on' : ''}`} onClick={() => setCat(c)}>
            {getLocalizedCategoryName(c, t)}
          </button>
        ))}
      </nav>
      <div className="prism-picker__grid">
        {getLayoutsByCategory(cat).map((l) => (
          <button key={l.id} className="prism-picker__item" data-layout={l.id} onClick={() => onPick(l.id)} title={getLocalizedLayoutDescription(l, t)}>
            <LayoutThumb id={l.id} theme={theme} />
            <span>{getLocalizedLayoutName(l, t)}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

export function Stage() {
  const t = useT();
  const editorState = usePrismStore((s) => s.editorState);
  const zoom = usePrismStore((s) => s.stageZoom);
  const st = usePrismStore.getState();
  const [picker, setPicker] = useState<null | { after: number }>(null);
  const table = editorState === 'light-table';
  // The wheel with Ctrl/Cmd and pinches zoom the stage and the light table alike.
  const stageRef = useRef<HTMLElement>(null);
  useEffect(() => attachStageZoom(stageRef.current!, { get: () => usePrismStore.getState().stageZoom, set: (v) => usePrismStore.getState().setStageZoom(v) }), []);
  // Entering the single stage resets the zoom to 100.
  useEffect(() => {
    if (!table && usePrismStore.getState().stageZoom !== 100) usePrismStore.getState().setStageZoom(100);
  }, [table]);
  return (
    <section className="prism-stage" id="prism-stage" ref={stageRef} data-mode={table ? 'light-table' : 'stage'}>
      <header className="prism-stage__bar">
        <span className="prism-stage__label">{table ? t('prism.studio.light_table') : t('prism.studio.the_stage')}</span>
        <div className="prism-stage__tools">
          <button className="prism-btn" id="prism-add-slide" onClick={() => setPicker({ after: usePrismStore.getState().currentSlideIndex })}>{t('prism.studio.add_slide_button')}</button>
          <button className="prism-btn" id="prism-open-media" onClick={() => st.setShowMediaPanel(true)}>{t('prism.studio.media')}</button>
          <span className="prism-stage__zoom">
            <button className="prism-btn prism-btn--icon" aria-label={t('prism.studio.zoom_out')} onClick={() => st.setStageZoom(usePrismStore.getState().stageZoom - ZOOM_BUTTON_STEP)}>−</button>
            <span id="prism-zoom">{zoom}%</span>
            <button className="prism-btn prism-btn--icon" aria-label={t('prism.studio.zoom_in')} onClick={() => st.setStageZoom(usePrismStore.getState().stageZoom + ZOOM_BUTTON_STEP)}>+</button>
          </span>
          <button className={`prism-btn${table ? ' prism-btn--on' : ''}`} id="prism-light-table-toggle" onClick={() => st.setEditorState(table ? 'full-editor' : 'light-table')}>
            <Icon name="module" size={14} /> {t('prism.studio.light_table')}
          </button>
          <button className="prism-btn prism-btn--accent" id="prism-stage-present" onClick={() => requestPresent(usePrismStore.getState().currentSlideIndex)}>{t('prism.studio.present')}</button>
        </div>
      </header>
      {table ? (
        <div className="prism-stage__table">
          <SlideLightTable columns={lightTableColumns(zoom)} editable onAddSlide={() => setPicker({ after: (usePrismStore.getState().presentation?.slides.length ?? 1) - 1 })} />
        </div>
      ) : (
        <SingleSlide />
      )}
      {picker && (
        <LayoutPicker
          onClose={() => setPicker(null)}
          onPick={(id) => {
            usePrismStore.getState().addSlideAfterCurrent(id, picker.after);
            setPicker(null);
          }}
        />
      )}
    </section>
  );
}
