// The full-text hits of the search panel: one card per hit, or, when the image or
// video filter is chosen, a gallery of tiles.
import './search-results.css';
import { thumbnailKind } from '../../../platform/media';
import { Icon } from '../../../ui';
import { hitModality } from '../logic/search';
import { MediaThumbnail } from './MediaThumbnail';

export interface TextHit {
  path: string;
  filename: string;
  snippet: string;
  score: number;
  locator?: unknown; // where in the file the hit lies (a recall locator)
  mediaType?: string;
}

const HIT_ICONS: Record<string, string> = { image: 'facet', audio: 'audio', video: 'video', document: 'file' };
const CARD_THUMBNAIL = 34;
const TILE_THUMBNAIL = 320;

export function docLabel(path: string): string {
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  if (ext === 'pdf') return 'PDF';
  if (ext === 'html' || ext === 'htm') return 'HTML';
  return hitModality(path) === 'document' ? '' : ext.toUpperCase();
}

const hitTitle = (h: TextHit) => h.filename.replace(/\.md$/i, '');

interface HitProps {
  hit: TextHit;
  selected: boolean;
  fadeIndex: number; // the first 8 cards fade in one after another
  where: string;
  onOpen(): void;
  onHover(): void;
}

// A card: the picture (images, videos and PDFs) or the type icon, the title, where
// the file is, the snippet and the document type.
export function SearchResultCard({ hit, selected, fadeIndex, where, onOpen, onHover }: HitProps) {
  const kind = thumbnailKind(hit.path);
  const label = docLabel(hit.path);
  return (
    <button className={`search__row search__hit${selected ? ' search__row--sel' : ''}${fadeIndex < 8 ? ' search__hit--fade' : ''}`}
      style={fadeIndex < 8 ? { animationDelay: `${fadeIndex * 20}ms` } : undefined} data-hit={hit.path}
      data-cfp-selected={selected ? 'true' : undefined} onMouseEnter={onHover} onClick={onOpen}>
      {kind ? <MediaThumbnail path={hit.path} kind={kind} size={CARD_THUMBNAIL} radius={6} />
        : <span className="search__icon"><Icon name={HIT_ICONS[hitModality(hit.path)]} size={15} /></span>}
      <span className="search__text">
        <span className="search__line">
          <span className="search__name">{hitTitle(hit)}</span>
          <span className="search__where">{where}</span>
        </span>
        {hit.snippet && <span className="search__snippet">{hit.snippet}</span>}
      </span>
      {label && <span className="tree__badge">{label}</span>}
    </button>
  );
}

// The gallery: square tiles of a 320-pixel picture with a play mark for videos and the title.
export function MediaGalleryGrid({ hits, selectedPath, onOpen, onHover }: {
  hits: readonly TextHit[];
  selectedPath: string | null;
  onOpen(path: string): void;
  onHover(path: string): void;
}) {
  return (
    <div className="search__gallery" id="search-gallery">
      {hits.map((h) => {
        const kind = thumbnailKind(h.path);
        const selected = h.path === selectedPath;
        return (
          <button key={h.path} className={`gallery__tile${selected ? ' gallery__tile--sel' : ''}`} data-hit={h.path}
            data-cfp-selected={selected ? 'true' : undefined} onMouseEnter={() => onHover(h.path)} onClick={() => onOpen(h.path)}
            title={h.filename}>
            <span className="gallery__picture">
              {kind ? <MediaThumbnail path={h.path} kind={kind} size={TILE_THUMBNAIL} fill radius={0} />
                : <Icon name={HIT_ICONS[hitModality(h.path)]} size={26} />}
              {kind === 'video' && <span className="gallery__play"><Icon name="play" size={14} /></span>}
            </span>
            <span className="gallery__title">{hitTitle(h)}</span>
          </button>
        );
      })}
    </div>
  );
}
