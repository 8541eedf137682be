// The script's image-settings popover (fit, alignment, order, filter, opacity, title
// and alternative text of one image or video comment) and the library browser that
// puts a Vized library image into a comment.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import { resolveImageUrl } from '../folder/images';
import { listAssetImages } from '../folder/library';
import { PRISM_ASSETS_FOLDER } from '../format/assets';
import { usePrismStore } from '../state';
import { alignValue, readImageSetting, removeVideoComment, writeImageSetting } from './image-settings';

export interface ImageSettingsTarget {
  x: number;
  y: number;
  imagePath: string;
  imageCommentFrom: number;
  imageCommentTo: number;
  video?: boolean;
}

const FILTERS: [string, string][] = [
  ['none', 'f_none'], ['grayscale(100%)', 'f_grayscale'], ['sepia(80%)', 'f_sepia'], ['blur(4px)', 'f_blur'], ['brightness(130%)', 'f_brighten'],
  ['brightness(70%)', 'f_darken'], ['contrast(140%)', 'f_contrast'], ['saturate(160%)', 'f_saturate'], ['invert(100%)', 'f_invert'],
];

function useOutside(ref: React.RefObject<HTMLElement | null>, onClose: () => void) {
  useEffect(() => {
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', down);
      window.removeEventListener('keydown', key);
    };
  }, [ref, onClose]);
}

export function ImageSettingsPopover({ target, onClose }: { target: ImageSettingsTarget; onClose(): void }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  useOutside(ref, onClose);
  const text = usePrismStore((s) => s.scriptContent);
  const path = target.imagePath;
  const get = (k: string) => readImageSetting(text, path, k);
  const set = (k: string, v: string, def: string) => usePrismStore.getState().editText((tx) => writeImageSetting(tx, path, k, v, def));
  const [title, setTitle] = useState(get('image-title') ?? '');
  const [alt, setAlt] = useState(get('image-alt') ?? '');
  const [filterOpen, setFilterOpen] = useState(false);
  const fit = get('image-fit') ?? 'cover';
  const align = get('image-align');
  const [h, v] = (align ?? 'center center').split(/\s+/);
  const order = get('image-order') ?? 'content';
  const opacity = Number(get('image-opacity') ?? '1') || 1;
  const seg = (items: [string, string][], current: string, pick: (v: string) => void) => (
    <div className="prism-seg">
      {items.map(([id, label]) => (
        <button key={id} className={`prism-seg__item${current === id ? ' prism-seg__item--on' : ''}`} onClick={() => pick(id)}>{t(`prism.studio.${label}`)}</button>
      ))}
    </div>
  );
  const short = (s: string) => (s.length > 15 ? `${s.slice(0, 15)}…` : s);
  return (
    <div className="prism-popover" ref={ref} id="prism-image-settings" style={{ left: Math.min(target.x, window.innerWidth - 300), top: Math.min(target.y, window.innerHeight - 480) }}>
      <section>
        <h4>{target.video ? t('prism.studio.change_video') : t('prism.studio.change_image')}</h4>
        <div className="prism-row">
          <button className="prism-btn" onClick={() => { usePrismStore.getState().setShowMediaPanel(true); onClose(); }}>{t('prism.studio.open_media_panel')}</button>
          {!target.video && (
            <button
              className="prism-btn"
              onClick={() => {
                window.dispatchEvent(new CustomEvent('prism:open-library-browser', { detail: { commentFrom: target.imageCommentFrom, commentTo: target.imageCommentTo } }));
                onClose();
              }}
            >
              {t('prism.studio.library')}
            </button>
          )}
          {target.video && <button className="prism-btn" onClick={() => { usePrismStore.getState().editText((tx) => removeVideoComment(tx, path)); onClose(); }}>{t('prism.studio.remove_video')}</button>}
        </div>
      </section>
      <section><h4>{t('prism.studio.size')}</h4>{seg([['cover', 'fit_cover'], ['contain', 'fit_contain']], fit, (x) => set('image-fit', x, 'cover'))}</section>
      <section><h4>{t('prism.studio.horizontal')}</h4>{seg([['center', 'al_center'], ['left', 'al_left'], ['right', 'al_right']], h ?? 'center', (x) => set('image-align', alignValue(align, 'h', x), 'center center'))}</section>
      <section><h4>{t('prism.studio.vertical')}</h4>{seg([['center', 'al_center'], ['top', 'al_top'], ['bottom', 'al_bottom']], v ?? 'center', (x) => set('image-align', alignValue(align, 'v', x), 'center center'))}</section>
      <section><h4>{t('prism.studio.order')}</h4>{seg([['content', 'order_content'], ['background', 'order_background']], order, (x) => set('image-order', x, 'content'))}</section>
      <section>
        <h4>{t('prism.studio.style')}</h4>
        <button className="prism-btn" onClick={() => setFilterOpen(!filterOpen)}>{t('prism.studio.filter', { name: t(`prism.studio.${FILTERS.find(([f]) => f === (get('image-filter') ?? 'none'))?.[1] ?? 'f_custom'}`) })}</button>
        {filterOpen && (
          <div className="prism-row">
            {FILTERS.map(([f, label]) => <button key={f} className="prism-chip" onClick={() => { set('image-filter', f, 'none'); setFilterOpen(false); }}>{t(`prism.studio.${label}`)}</button>)}
          </div>
        )}
        <label className="prism-field">
          <span>{opacity === 1 ? t('prism.studio.opacity') : t('prism.studio.opacity_pct', { pct: Math.round(opacity * 100) })}</span>
          <input type="range" min={0.1} max={1} step={0.05} value={opacity} onChange={(e) => set('image-opacity', String(Number(e.target.value)), '1')} />
        </label>
      </section>
      <section>
        <h4>{t('prism.studio.descriptions')}</h4>
        <label className="prism-field">
          <span>{title ? t('prism.studio.img_title_v', { v: short(title) }) : t('prism.studio.img_title')}</span>
          <input className="prism-input" value={title} onChange={(e) => setTitle(e.target.value)} onBlur={() => set('image-title', title, '')} onKeyDown={(e) => e.key === 'Enter' && set('image-title', title, '')} />
        </label>
        <label className="prism-field">
          <span>{alt ? t('prism.studio.alt_text_v', { v: short(alt) }) : t('prism.studio.alt_text')}</span>
          <input className="prism-input" value={alt} onChange={(e) => setAlt(e.target.value)} onBlur={() => set('image-alt', alt, '')} onKeyDown={(e) => e.key === 'Enter' && set('image-alt', alt, '')} />
        </label>
      </section>
    </div>
  );
}

function LibraryThumb({ path, onPick }: { path: string; onPick(): void }) {
  const [url, setUrl] = useState('');
  useEffect(() => {
    void resolveImageUrl(path).then(setUrl);
  }, [path]);
  return (
    <button className="prism-thumb" title={path.split('/').pop()} onClick={onPick}>
      {url ? <img src={url} alt="" /> : <span className="prism-thumb__wait" />}
    </button>
  );
}

// The floating library: choosing an image puts an image comment with its path in
// place of the comment it was opened for.
export function LibraryBrowser({ range, onClose, onPick }: { range: { commentFrom: number; commentTo: number }; onClose(): void; onPick(path: string, range: { commentFrom: number; commentTo: number }): void }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  useOutside(ref, onClose);
  const [paths, setPaths] = useState<string[] | null>(null);
  const [shown, setShown] = useState(12);
  const load = () => {
    const vault = useAppStore.getState().vaultPath;
    setPaths(null);
    setShown(12);
    if (vault) void listAssetImages(vault).then(setPaths);
    else setPaths([]);
  };
  useEffect(load, []);
  return (
    <div className="prism-librarybrowser" ref={ref} id="prism-library-browser">
      <header className="prism-drawer__head">
        <strong>{t('prism.studio.library')} <span className="prism-hint">{paths?.length ?? 0}</span></strong>
        <div className="prism-row">
          <button className="prism-btn" onClick={load}>{t('prism.studio.refresh')}</button>
          <button className="prism-btn" onClick={onClose}>{t('prism.studio.close')}</button>
        </div>
      </header>
      <div className="prism-drawer__body">
        {paths && paths.length === 0 && <div className="prism-hint">{t('prism.studio.no_images_in', { folder: PRISM_ASSETS_FOLDER })}</div>}
        <div className="prism-drawer__grid">
          {(paths ?? []).slice(0, shown).map((p) => <LibraryThumb key={p} path={p} onPick={() => onPick(p, range)} />)}
        </div>
        {paths && paths.length > shown && <button className="prism-btn" onClick={() => setShown(shown + 12)}>{t('prism.studio.more')}</button>}
      </div>
    </div>
  );
}
