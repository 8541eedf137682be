// Every slide of the open deck side by side, each the full canvas scaled down. In
// the editor a click selects a slide and returns to the stage, a drag (after 8 px)
// reorders, and the context menu duplicates, moves and deletes; each change is one
// undo step.
import { useMemo, useState, type CSSProperties } from 'react';
import { DndContext, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, rectSortingStrategy, useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useT } from '../../../platform/i18n';
import { PopupMenu } from '../../../ui';
import type { Slide } from '../format/deck';
import { getLayout, getLocalizedLayoutName } from '../layouts/registry';
import { themeCssVariables } from '../render/themes';
import { useVized } from '../state';
import { SlideRenderer } from './SlideRenderer';

function Cell({ slide, theme, current, editable, onMenu }: { slide: Slide; theme: string; current: boolean; editable: boolean; onMenu(e: React.MouseEvent, i: number): void }) {
  const t = useT();
  const sortable = useSortable({ id: `slide-${slide.index}`, disabled: !editable });
  const style = editable ? { transform: CSS.Transform.toString(sortable.transform), transition: sortable.transition, zIndex: sortable.isDragging ? 2 : undefined } : undefined;
  return (
    <figure
      ref={sortable.setNodeRef}
      style={style}
      {...(editable ? sortable.attributes : {})}
      {...(editable ? sortable.listeners : {})}
      className={`prism-table__cell${current ? ' prism-table__cell--current' : ''}${sortable.isDragging ? ' prism-table__cell--drag' : ''}`}
      data-slide-index={slide.index}
      onClick={() => {
        const st = useVized.getState();
        st.setCurrentSlideIndex(slide.index);
        if (editable) st.setEditorState('full-editor');
      }}
      onContextMenu={(e) => editable && onMenu(e, slide.index)}
    >
      <SlideRenderer slide={slide} themeId={theme} className="prism-table__slide" inheritTheme />
      <figcaption className="prism-table__caption">
        <span className="prism-table__no">{slide.index + 1}</span>
        <span className="prism-table__title">{slide.title || t('prism.untitled_slide')}</span>
        <span className="prism-table__layout">{slide.renderPath === 'generative' ? t('prism.generated_design') : getLocalizedLayoutName(getLayout(slide.layout), t)}</span>
      </figcaption>
    </figure>
  );
}

export function SlideLightTable({ columns, editable = false, onAddSlide }: { columns?: number; editable?: boolean; onAddSlide?: () => void }) {
  const t = useT();
  const slides = useVized((s) => s.presentation?.slides);
  const theme = useVized((s) => s.render.theme);
  const current = useVized((s) => s.currentSlideIndex);
  const [menu, setMenu] = useState<null | { x: number; y: number; index: number }>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }));
  // The deck's theme variables are set once here, for every slide of the table.
  const themeVars = useMemo(() => themeCssVariables(theme) as CSSProperties, [theme]);
  if (!slides || slides.length === 0) return <div className="prism-table__empty">{t('prism.no_slides')}</div>;
  const ids = slides.map((s) => `slide-${s.index}`);
  const onDragEnd = (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    const from = ids.indexOf(String(e.active.id));
    const to = ids.indexOf(String(e.over.id));
    if (from >= 0 && to >= 0) useVized.getState().moveSlideTo(from, to);
  };
  const onMenu = (e: React.MouseEvent, index: number) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, index });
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
    <div className="prism-table" id="prism-light-table" style={columns ? { ...themeVars, gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` } : themeVars}>
      {slides.map((slide) => (
        <Cell key={slide.index} slide={slide} theme={theme} current={slide.index === current} editable={editable} onMenu={onMenu} />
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
        <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd} accessibility={accessibility}>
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
