// Every slide of the open deck side by side, each the full canvas scaled down. In
// the editor a click selects a slide and returns to the stage, a drag (after 8 px)
// reorders, and the context menu duplicates, moves and deletes; each change is one
// undo step.
//
// The table reads the store once for all its slides; a slide's cell is drawn again only
// when what it shows changes. Sorting is armed on the first press in the table: until
// then a cell carries the sortable's attributes but none of its machinery, and the press
// that arms it is the one that can start the drag.
import { memo, useCallback, useId, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type MutableRefObject, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { DndContext, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, rectSortingStrategy, useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useT } from '../../../platform/i18n';
import { PopupMenu } from '../../../ui';
import type { Slide } from '../format/deck';
import { getLayout, getLocalizedLayoutName } from '../layouts/registry';
import { themeCssVariables } from '../render/themes';
import { useVized } from '../state';
import { SlideView, useDeckLook, type DeckLook } from './SlideRenderer';

type Listeners = ReturnType<typeof useSortable>['listeners'];

// How a cell looks while a drag moves it or the others.
interface DragLook {
  transform?: string;
  transition?: string;
  dragging: boolean;
}

// The sortable of one cell, once sorting is armed: it registers the cell's element and
// hands the cell its listeners and its place during a drag.
function SortableBinding({ id, node, listeners, onLook }: { id: string; node: RefObject<HTMLElement | null>; listeners: MutableRefObject<Listeners>; onLook(look: DragLook | null): void }) {
  const s = useSortable({ id });
  listeners.current = s.listeners;
  const { setNodeRef } = s;
  useLayoutEffect(() => {
    setNodeRef(node.current);
    return () => setNodeRef(null);
  }, [setNodeRef, node]);
  const transform = CSS.Transform.toString(s.transform) || undefined;
  const transition = s.transition || undefined;
  useLayoutEffect(() => {
    onLook(transform || transition || s.isDragging ? { transform, transition, dragging: s.isDragging } : null);
  }, [transform, transition, s.isDragging, onLook]);
  return null;
}

interface CellProps {
  slide: Slide;
  theme: string;
  look: DeckLook;
  current: boolean;
  editable: boolean;
  armed: boolean;
  describedBy?: string;
  untitled: string;
  layoutName: string;
  onMenu(e: React.MouseEvent, i: number): void;
}

const Cell = memo(function Cell({ slide, theme, look, current, editable, armed, describedBy, untitled, layoutName, onMenu }: CellProps) {
  const node = useRef<HTMLElement>(null);
  const listeners = useRef<Listeners>(undefined);
  const [drag, setDrag] = useState<DragLook | null>(null);
  const style: CSSProperties | undefined = drag ? { transform: drag.transform, transition: drag.transition, zIndex: drag.dragging ? 2 : undefined } : undefined;
  // The attributes a sortable item carries (a focusable button with the drag instructions).
  const sortable = editable ? { role: 'button', tabIndex: 0, 'aria-disabled': false, 'aria-pressed': drag?.dragging || undefined, 'aria-roledescription': 'sortable', 'aria-describedby': describedBy } : {};
  return (
    <figure
      ref={node}
      style={style}
      {...sortable}
      onPointerDown={editable ? (e) => listeners.current?.onPointerDown?.(e) : undefined}
      className={`prism-table__cell${current ? ' prism-table__cell--current' : ''}${drag?.dragging ? ' prism-table__cell--drag' : ''}`}
      data-slide-index={slide.index}
      onClick={() => {
        const st = useVized.getState();
        st.setCurrentSlideIndex(slide.index);
        if (editable) st.setEditorState('full-editor');
      }}
      onContextMenu={(e) => editable && onMenu(e, slide.index)}
    >
      {editable && armed && <SortableBinding id={`slide-${slide.index}`} node={node} listeners={listeners} onLook={setDrag} />}
      <SlideView slide={slide} themeId={theme} look={look} className="prism-table__slide" inheritTheme />
      <figcaption className="prism-table__caption">
        <span className="prism-table__no">{slide.index + 1}</span>
        <span className="prism-table__title">{slide.title || untitled}</span>
        <span className="prism-table__layout">{layoutName}</span>
      </figcaption>
    </figure>
  );
});

export function SlideLightTable({ columns, editable = false, onAddSlide }: { columns?: number; editable?: boolean; onAddSlide?: () => void }) {
  const t = useT();
  const slides = useVized((s) => s.presentation?.slides);
  const theme = useVized((s) => s.render.theme);
  const current = useVized((s) => s.currentSlideIndex);
  const look = useDeckLook();
  const [menu, setMenu] = useState<null | { x: number; y: number; index: number }>(null);
  const [armed, setArmed] = useState(false);
  // Names the drag instructions' element (DndContext gives it this id).
  const dndId = useId();
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }));
  // The deck's theme variables are set once here, for every slide of the table.
  const themeVars = useMemo(() => themeCssVariables(theme) as CSSProperties, [theme]);
  const ids = useMemo(() => (slides ?? []).map((s) => `slide-${s.index}`), [slides]);
  const untitled = t('prism.untitled_slide');
  const generated = t('prism.generated_design');
  const onMenu = useCallback((e: React.MouseEvent, index: number) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, index });
  }, []);
  if (!slides || slides.length === 0) return <div className="prism-table__empty">{t('prism.no_slides')}</div>;
  const onDragEnd = (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    const from = ids.indexOf(String(e.active.id));
    const to = ids.indexOf(String(e.over.id));
    if (from >= 0 && to >= 0) useVized.getState().moveSlideTo(from, to);
  };
  // The first press arms sorting before the cell under it handles the press.
  const arm = (e: ReactPointerEvent) => {
    if (!armed && e.button === 0) flushSync(() => setArmed(true));
  };
  // What a screen reader hears about a drag, in the interface language.
  const no = (id: string | number) => ids.indexOf(String(id)) + 1;
  const accessibility = {
    screenReaderInstructions: { draggable: t('prism.studio.dnd_instructions') },
    announcements: {
      onDragStart: ({ active }: { active: { id: string | number } }) => t('prism.studio.dnd_picked', { n: no(active.id) }),
      onDragOver: ({ active, over }: { active: { id: string | number }; over: { id: string | number } | null }) => (over ? t('prism.studio.dnd_over', { n: no(active.id), to: no(over.id) }) : undefined),
      onDragEnd: ({ active, over }: { active: { id: string | number }; over: { id: string | number } | null }) => (over ? t('prism.studio.dnd_dropped', { n: no(active.id), to: no(over.id) }) : undefined),
      onDragCancel: ({ active }: { active: { id: string | number } }) => t('prism.studio.dnd_cancelled', { n: no(active.id) }),
    },
  };
  const grid = (
    <div
      className="prism-table"
      id="prism-light-table"
      style={columns ? { ...themeVars, gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` } : themeVars}
      onPointerDownCapture={editable ? arm : undefined}
    >
      {slides.map((slide) => (
        <Cell
          key={slide.index}
          slide={slide}
          theme={theme}
          look={look}
          current={slide.index === current}
          editable={editable}
          armed={armed}
          describedBy={editable ? dndId : undefined}
          untitled={untitled}
          layoutName={slide.renderPath === 'generative' ? generated : getLocalizedLayoutName(getLayout(slide.layout), t)}
          onMenu={onMenu}
        />
      ))}
      {editable && onAddSlide && (
        <button className="prism-table__add" id="prism-table-add" onClick={onAddSlide}>
          <span>+</span> {t('prism.studio.add_slide')}
        </button>
      )}
    </div>
  );
  return (
    <>
      {editable ? (
        <DndContext id={dndId} sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd} accessibility={accessibility}>
          <SortableContext items={ids} strategy={rectSortingStrategy}>
            {grid}
          </SortableContext>
        </DndContext>
      ) : (
        grid
      )}
      {menu && (
        <PopupMenu
          x={menu.x}
          y={menu.y}
          id="prism-slide-menu"
          onClose={() => setMenu(null)}
          items={[
            { id: 'duplicate', label: t('prism.studio.duplicate_slide'), run: () => useVized.getState().duplicateSlideAt(menu.index) },
            { id: 'up', label: t('prism.studio.move_up'), run: () => menu.index > 0 && useVized.getState().moveSlideTo(menu.index, menu.index - 1) },
            { id: 'down', label: t('prism.studio.move_down'), run: () => menu.index < slides.length - 1 && useVized.getState().moveSlideTo(menu.index, menu.index + 1) },
            { id: 'delete', label: t('prism.studio.delete'), danger: true, run: () => useVized.getState().deleteSlideAt(menu.index) },
          ]}
        />
      )}
    </>
  );
}
