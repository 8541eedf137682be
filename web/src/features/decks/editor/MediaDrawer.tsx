// The media drawer of the current slide: an image from the Vized library or a local
// file, a video link, a stock photo, or an image the director generates.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { engine, useAppStore } from '../../../workbench';
import { _replaceSlideImage, removeSlideVideo, setSlideVideo } from '../format/edits';
import { addToMediaHistory, loadMediaHistory, _downloadImageToLocal } from '../folder/files';
import { resolveImageUrl } from '../folder/images';
import { listAssetImages } from '../folder/library';
import { drawerPhotoDeckId } from '../format/assets';
import { extractVideoId, videoThumbnailMaxUrl, videoThumbnailUrl, videoWatchUrl } from '../render/video';
import { usePrismStore } from '../state';
import { reportUnsplashDownload, searchUnsplash, UNSPLASH_REFERRAL, type UnsplashPhoto } from './unsplash';
import { aiImageMessage } from './drawer-logic';

type Tab = 'library' | 'local' | 'youtube' | 'unsplash' | 'ai';
const TABS: [Tab, string][] = [['library', 'tab_library'], ['local', 'tab_local'], ['youtube', 'tab_youtube'], ['unsplash', 'tab_unsplash'], ['ai', 'tab_ai_image']];

// Sets the current slide's image, when the same deck is still open.
function setImage(path: string, forFile: string | null) {
  const st = usePrismStore.getState();
  if (st.currentFilePath !== forFile) {
    console.warn('[Vized] Discarding image write — deck changed during download');
    return;
  }
  st.editText((t) => _replaceSlideImage(t, st.currentSlideIndex, path));
}

function Thumb({ path }: { path: string }) {
  const [url, setUrl] = useState('');
  useEffect(() => {
    let live = true;
    void resolveImageUrl(path).then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [path]);
  return url ? <img src={url} alt="" /> : <span className="prism-thumb__wait" />;
}

function Library({ close }: { close(): void }) {
  const t = useT();
  const [paths, setPaths] = useState<string[] | null>(null);
  const [shown, setShown] = useState(6);
  useEffect(() => {
    const vault = useAppStore.getState().vaultPath;
    if (vault) void listAssetImages(vault).then(setPaths);
    else setPaths([]);
  }, []);
  // Thumbnails arrive six at a time.
  useEffect(() => {
    if (!paths || shown >= paths.length) return;
    let live = true;
    void Promise.all(paths.slice(shown - 6, shown).map((p) => resolveImageUrl(p))).then(() => live && setShown((n) => n + 6));
    return () => {
      live = false;
    };
  }, [paths, shown]);
  if (!paths) return <div className="prism-hint">{t('prism.studio.loading')}</div>;
  if (paths.length === 0) return <div className="prism-hint">{t('prism.studio.no_library_images')}</div>;
  return (
    <div className="prism-drawer__grid">
      {paths.slice(0, shown).map((p) => (
        <button key={p} className="prism-thumb" title={p.split('/').pop()} onClick={() => { setImage(p, usePrismStore.getState().currentFilePath); close(); }}>
          <Thumb path={p} />
        </button>
      ))}
    </div>
  );
}

function Local({ close }: { close(): void }) {
  const t = useT();
  return (
    <button
      className="prism-btn prism-btn--accent"
      onClick={async () => {
        try {
          const picked = await plugins.dialog.open({ title: t('prism.studio.choose_image'), multiple: false });
          if (typeof picked === 'string' && /\.(png|jpe?g|webp|gif|svg)$/i.test(picked)) {
            setImage(picked, usePrismStore.getState().currentFilePath);
            close();
          }
        } catch (e) {
          console.warn('[Vized] File pick failed:', e);
        }
      }}
    >
      {t('prism.studio.choose_file')}
    </button>
  );
}

function YouTube() {
  const t = useT();
  const [link, setLink] = useState('');
  const [id, setId] = useState<string | null>(null);
  const [checked, setChecked] = useState(false);
  const [recent, setRecent] = useState<{ id: string }[]>([]);
  const [big, setBig] = useState(true);
  const video = usePrismStore((s) => s.presentation?.slides[s.currentSlideIndex]?.video ?? '');
  useEffect(() => {
    const vault = useAppStore.getState().vaultPath;
    if (vault) void loadMediaHistory(vault, usePrismStore.getState().presentation?.frontmatter).then((h) => setRecent(h.slice(0, 9)));
  }, []);
  useEffect(() => {
    const timer = setTimeout(() => {
      setId(extractVideoId(link));
      setChecked(link.trim() !== '');
      setBig(true);
    }, 300);
    return () => clearTimeout(timer);
  }, [link]);
  const insert = async (vid: string) => {
    const st = usePrismStore.getState();
    st.editText((tx) => setSlideVideo(tx, st.currentSlideIndex, videoWatchUrl(vid)));
    const vault = useAppStore.getState().vaultPath;
    if (vault) setRecent((await addToMediaHistory(vault, vid)).slice(0, 9));
  };
  return (
    <div className="prism-drawer__col">
      <input className="prism-input" id="prism-video-link" placeholder={t('prism.studio.paste_youtube')} value={link} onChange={(e) => setLink(e.target.value)} />
      {checked && !id && <div className="prism-warn">{t('prism.studio.bad_youtube')}</div>}
      {id && (
        <button className="prism-video" onClick={() => void insert(id)}>
          <img src={big ? videoThumbnailMaxUrl(id) : videoThumbnailUrl(id)} alt="" onError={() => setBig(false)} />
          <span>{t('prism.studio.insert_video')}</span>
        </button>
      )}
      {video && <button className="prism-btn" onClick={() => { const st = usePrismStore.getState(); st.editText((tx) => removeSlideVideo(tx, st.currentSlideIndex)); }}>{t('prism.studio.remove_video')}</button>}
      {recent.length > 0 && (
        <>
          <h4>{t('prism.studio.recent_videos')}</h4>
          <div className="prism-drawer__grid">
            {recent.map((r) => (
              <button key={r.id} className="prism-thumb" onClick={() => void insert(r.id)}>
                <img src={videoThumbnailUrl(r.id)} alt="" />
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

function Unsplash({ close }: { close(): void }) {
  const t = useT();
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<UnsplashPhoto[]>([]);
  const [page, setPage] = useState(1);
  const [pages, setPages] = useState(0);
  const [error, setError] = useState('');
  const [searched, setSearched] = useState('');
  const [busy, setBusy] = useState(false);
  const run = async (q: string, p: number) => {
    if (!q.trim()) return;
    setBusy(true);
    try {
      const r = await searchUnsplash(engine('credentials').cloudAccess(), q.trim(), p);
      setResults((old) => (p === 1 ? r.results : [...old, ...r.results]));
      setPages(r.total_pages);
      setPage(p);
      setError('');
      setSearched(q.trim());
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : t('prism.studio.search_failed'));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    const timer = setTimeout(() => void run(query, 1), 400);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- searches follow the query only
  }, [query]);
  const choose = async (photo: UnsplashPhoto) => {
    const st = usePrismStore.getState();
    const file = st.currentFilePath;
    const slide = st.currentSlideIndex;
    const settings = engine('credentials').cloudAccess();
    void reportUnsplashDownload(settings, photo.links.download_location);
    const vault = useAppStore.getState().vaultPath;
    let path: string | null = null;
    try {
      path = vault ? await _downloadImageToLocal(photo.urls.regular, slide, vault, drawerPhotoDeckId(String(st.presentation?.frontmatter.title ?? '')), 'unsplash', photo.alt_description, { unsplashUser: photo.user.name, unsplashId: photo.id }) : null;
    } catch (e) {
      console.warn('[Vized] Failed to insert image', e);
    }
    setImage(path ?? photo.urls.regular, file);
    close();
  };
  return (
    <div className="prism-drawer__col">
      <input className="prism-input" id="prism-unsplash-query" placeholder={t('prism.studio.search_photos')} value={query} onChange={(e) => setQuery(e.target.value)} />
      {error && <div className="prism-warn">{error}</div>}
      {!error && searched && results.length === 0 && !busy && <div className="prism-hint">{t('prism.studio.no_results', { query: searched })}</div>}
      <div className="prism-drawer__grid" id="prism-unsplash-results">
        {results.map((p) => (
          <button key={p.id} className="prism-thumb prism-thumb--photo" data-photo={p.id} onClick={() => void choose(p)} title={p.alt_description ?? ''}>
            <img src={p.urls.thumb} alt={p.alt_description ?? ''} />
            <span className="prism-thumb__by">{p.user.name}</span>
          </button>
        ))}
      </div>
      {page < pages && <button className="prism-btn" onClick={() => void run(searched, page + 1)} disabled={busy}>{t('prism.studio.load_more')}</button>}
      {results.length > 0 && (
        <div className="prism-hint">
          {t('prism.studio.photos_by')}{' '}
          <a href={`https://unsplash.com/?${UNSPLASH_REFERRAL}`} onClick={(e) => { e.preventDefault(); void plugins.opener.openUrl(`https://unsplash.com/?${UNSPLASH_REFERRAL}`).catch(() => undefined); }}>Unsplash</a>
        </div>
      )}
    </div>
  );
}

function AiImage({ close }: { close(): void }) {
  const t = useT();
  const [text, setText] = useState('');
  return (
    <div className="prism-drawer__col">
      <textarea className="prism-input" placeholder={t('prism.studio.describe_image')} value={text} onChange={(e) => setText(e.target.value)} />
      <button
        className="prism-btn prism-btn--accent"
        disabled={!text.trim()}
        onClick={() => {
          const st = usePrismStore.getState();
          const slide = st.presentation?.slides[st.currentSlideIndex];
          window.dispatchEvent(new CustomEvent('prism:ai-image-request', { detail: { slideIndex: st.currentSlideIndex, message: aiImageMessage(st.currentSlideIndex + 1, slide?.title ?? '', text.trim()) } }));
          close();
        }}
      >
        {t('prism.studio.generate')}
      </button>
    </div>
  );
}

export function MediaDrawer() {
  const t = useT();
  const [tab, setTab] = useState<Tab>('library');
  const [closing, setClosing] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const close = () => {
    if (closing) return;
    setClosing(true);
    timer.current = setTimeout(() => usePrismStore.getState().setShowMediaPanel(false), 280);
  };
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('keydown', key);
      if (timer.current) clearTimeout(timer.current);
    };
  });
  const slide = usePrismStore((s) => s.currentSlideIndex + 1);
  return (
    <div className={`prism-drawer${closing ? ' prism-drawer--closing' : ''}`} id="prism-media-drawer" role="dialog" aria-label={t('prism.studio.media')}>
      <header className="prism-drawer__head">
        <strong>{t('prism.studio.media_slide', { n: slide })}</strong>
        <button className="prism-btn prism-btn--icon" aria-label={t('common.close')} onClick={close}>×</button>
      </header>
      <nav className="prism-tabs">
        {TABS.map(([id, label]) => (
          <button key={id} className={`prism-tab${tab === id ? ' prism-tab--on' : ''}`} data-tab={id} onClick={() => setTab(id)}>{t(`prism.studio.${label}`)}</button>
        ))}
      </nav>
      <div className="prism-drawer__body">
        {tab === 'library' && <Library close={close} />}
        {tab === 'local' && <Local close={close} />}
        {tab === 'youtube' && <YouTube />}
        {tab === 'unsplash' && <Unsplash close={close} />}
        {tab === 'ai' && <AiImage close={close} />}
      </div>
    </div>
  );
}
