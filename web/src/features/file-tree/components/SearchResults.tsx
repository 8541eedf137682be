// The recall hits of the search panel: one card per hit with the evidence of the
// layers that found it, or, when the image or video filter is chosen, a gallery of tiles.
import { useRef, useState, type ReactNode } from 'react';
import { useT } from '../../../platform/i18n';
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
  title?: string | null;
  routingPath?: readonly string[];
  rawScores?: unknown;
  crystal?: { ai_summary?: string | null; status?: string; domain?: readonly string[]; tags?: readonly string[] } | null;
}

// The recall layers in the order the card shows them.
export const ROUTING_LAYERS = [
  { key: 'bm25', label: 'BM25' },
  { key: 'vec', label: 'Semantic' },
  { key: 'crystal', label: 'Crystal' },
] as const;

// The layers of a hit that found it, in display order (unknown keys left out).
export function hitLayers(routingPath: readonly string[] | undefined): string[] {
  const on = new Set(routingPath ?? []);
  return ROUTING_LAYERS.filter((l) => on.has(l.key)).map((l) => l.label);
}

// One "name: value" line per raw score, or none.
export function rawScoreLines(raw: unknown): string[] {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return [];
  return Object.entries(raw as Record<string, unknown>).map(([k, v]) => `${k}: ${typeof v === 'number' ? String(Math.round(v * 10000) / 10000) : JSON.stringify(v)}`);
}

// Strong from 0.85, normal from 0.4 (media always at least normal), weak below.
export function confidenceTone(confidence: number, media: boolean): 'strong' | 'normal' | 'weak' {
  if (confidence >= 0.85) return 'strong';
  if (confidence >= 0.4 || media) return 'normal';
  return 'weak';
}

// The text with every case-insensitive occurrence of the trimmed query marked.
export function markQuery(text: string, query: string): ReactNode[] {
  const q = query.trim().toLowerCase();
  if (!q) return [text];
  const out: ReactNode[] = [];
  const lower = text.toLowerCase();
  let from = 0;
  for (let at = lower.indexOf(q); at !== -1; at = lower.indexOf(q, at + q.length)) {
    if (at > from) out.push(text.slice(from, at));
    out.push(<mark key={at}>{text.slice(at, at + q.length)}</mark>);
    from = at + q.length;
  }
  if (from < text.length) out.push(text.slice(from));
  return out;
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

const hitTitle = (h: TextHit) => h.title?.trim() || h.filename.replace(/\.md$/i, '');
const isMedia = (h: TextHit) => hitModality(h.path) !== 'document' || thumbnailKind(h.path) === 'pdf';

// The three layer dots; held under the pointer for 500 ms they show the raw scores.
function LayerDots({ hit }: { hit: TextHit }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const timer = useRef(0);
  const on = new Set(hit.routingPath ?? []);
  const lines = rawScoreLines(hit.rawScores);
  return (
    <span className="search__layers" onMouseEnter={() => { timer.current = window.setTimeout(() => setOpen(true), 500); }}
      onMouseLeave={() => { window.clearTimeout(timer.current); setOpen(false); }}>
      {ROUTING_LAYERS.map((l) => <span key={l.key} className={`search__layer${on.has(l.key) ? ' search__layer--on' : ''}`} data-layer={l.key} />)}
      {open && (
        <span className="search__scores" role="tooltip">
          {lines.length ? lines.map((x) => <span key={x}>{x}</span>) : t('sidebar.search_raw_scores_none')}
        </span>
      )}
    </span>
  );
}

interface HitProps {
  hit: TextHit;
  query?: string;
  selected: boolean;
  fadeIndex: number; // the first 8 cards fade in one after another
  where: string;
  onOpen(): void;
  onHover(): void;
}

// A card: a gem for crystals, the picture (images, videos and PDFs) or the type
// icon, the title, the layer dots and the confidence, the snippet with the query
// marked, a crystal's summary, status, domains and tags, and the footer.
export function SearchResultCard({ hit, query = '', selected, fadeIndex, where, onOpen, onHover }: HitProps) {
  const t = useT();
  const crystal = hit.crystal ?? null;
  const kind = crystal ? null : thumbnailKind(hit.path);
  const label = docLabel(hit.path);
  const layers = hitLayers(hit.routingPath);
  const tone = confidenceTone(hit.score, isMedia(hit));
  const domains = (crystal?.domain ?? []).filter((d) => d.trim());
  const tags = (crystal?.tags ?? []).filter((d) => d.trim());
  return (
    <button className={`search__row search__hit${selected ? ' search__row--sel' : ''}${fadeIndex < 8 ? ' search__hit--fade' : ''}${crystal ? ' search__hit--crystal' : ''}`}
      style={fadeIndex < 8 ? { animationDelay: `${fadeIndex * 20}ms` } : undefined} data-hit={hit.path}
      data-cfp-selected={selected ? 'true' : undefined} onMouseEnter={onHover} onClick={onOpen}>
      {crystal ? <span className="search__icon search__icon--crystal"><Icon name="memory" size={15} /></span>
        : kind ? <MediaThumbnail path={hit.path} kind={kind} size={CARD_THUMBNAIL} radius={6} />
        : <span className="search__icon"><Icon name={HIT_ICONS[hitModality(hit.path)]} size={15} /></span>}
      <span className="search__text">
        <span className="search__line">
          <span className="search__name">{hitTitle(hit)}</span>
          {crystal && <span className="search__crystal-badge">{t('sidebar.search_crystal')}</span>}
          <span className="search__where">{where}</span>
          <LayerDots hit={hit} />
          <span className={`search__confidence search__confidence--${tone}`}>{hit.score.toFixed(2)}</span>
        </span>
        {hit.snippet && <span className="search__snippet search__snippet--two">{markQuery(hit.snippet, query)}</span>}
        {crystal?.ai_summary?.trim() && <span className="search__summary">{crystal.ai_summary.trim()}</span>}
        {crystal && (crystal.status || domains.length > 0 || tags.length > 0) && (
          <span className="search__meta">
            {crystal.status && <span className="search__status">{crystal.status}</span>}
            {domains.map((d) => <span key={`d:${d}`} className="search__domain">{d}</span>)}
            {tags.map((x) => <span key={`t:${x}`} className="search__tag">#{x.replace(/^#/, '')}</span>)}
          </span>
        )}
        <span className="search__foot">
          {label && <span className="tree__badge">{label}</span>}
          <span className="search__layer-count">{t('sidebar.search_layers', { count: layers.length })}</span>
          {layers.length > 0 && <span className="search__layer-names">{layers.join(' + ')}</span>}
        </span>
      </span>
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
              <span className="gallery__confidence">{h.score.toFixed(2)}</span>
            </span>
            <span className="gallery__title">{hitTitle(h)}</span>
          </button>
        );
      })}
    </div>
  );
}
