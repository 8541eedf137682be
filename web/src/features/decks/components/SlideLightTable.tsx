// Every slide of the open deck side by side, each the full canvas scaled down.
import { useT } from '../../../platform/i18n';
import { getLayout } from '../layouts/registry';
import { useVized } from '../state';
import { SlideRenderer } from './SlideRenderer';

export function SlideLightTable({ columns }: { columns?: number }) {
  const t = useT();
  const slides = useVized((s) => s.presentation?.slides);
  const theme = useVized((s) => s.theme);
  const current = useVized((s) => s.currentSlideIndex);
  const setCurrent = useVized((s) => s.setCurrentSlide);
  if (!slides || slides.length === 0) return <div className="prism-table__empty">{t('prism.no_slides')}</div>;
  return (
    <div className="prism-table" id="prism-light-table" style={columns ? { gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` } : undefined}>
      {slides.map((slide) => (
        <figure
          key={slide.index}
          className={`prism-table__cell${slide.index === current ? ' prism-table__cell--current' : ''}`}
          data-slide-index={slide.index}
          onClick={() => setCurrent(slide.index)}
        >
          <SlideRenderer slide={slide} themeId={theme} className="prism-table__slide" />
          <figcaption className="prism-table__caption">
            <span className="prism-table__no">{slide.index + 1}</span>
            <span className="prism-table__title">{slide.title || t('prism.untitled_slide')}</span>
            <span className="prism-table__layout">{slide.renderPath === 'generative' ? t('prism.generated_design') : getLayout(slide.layout).name}</span>
          </figcaption>
        </figure>
      ))}
    </div>
  );
}
