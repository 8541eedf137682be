// The Vized home: the decks of the Vault as cards (open, open in a new window,
// rename, duplicate, delete), new decks from blank, a prompt, pasted text or a note,
// and the side views: themes, share links and the image library.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { vaultRelative } from '../../../base/paths';
import { compareByLocale, getCurrentLocale, revealLabelKey, useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { fileService } from '../../../platform/vault';
import { EmptyState, Icon, PopupMenu, Spinner } from '../../../ui';
import { buildVaultManifest, engine, useAppStore } from '../../../workbench';
import { SlideRenderer } from '../components/SlideRenderer';
import { PRISM_FOLDER } from '../format/assets';
import { resolveAllImages, resolveImageUrl } from '../folder/images';
import { compareNewestFirst, listAssetImages, parseLibraryName, type LibraryImage } from '../folder/library';
import { getTheme, THEME_IDS } from '../render/themes';
import { usePrismStore, type DeckEntry, type GenerateOptions } from '../state';
import { deckAge, deleteDeck, duplicateDeck, filterDecks, renameDeck, scanDecks, sortDecks, type DeckSort } from './decks';
import { openPrismWindow } from './windows';
import { DECK_LANGUAGES } from '../editor/SettingsTab';

type SideView = 'home' | 'templates' | 'library' | 'links';

const SLIDE_COUNTS = [5, 8, 10, 12, 15, 20];
const IMAGE_STYLES: [GenerateOptions['imageStyle'], string][] = [['photo', 'img_photo'], ['illustration', 'img_illustration'], ['none', 'img_none']];
const CONTENT_MODES: [GenerateOptions['contentMode'], string, string, string, number][] = [
  ['keep_as_is', '📝', 'mode_keep', 'mode_keep_hint', 10],
  ['deep_generate', '🔬', 'mode_deep', 'mode_deep_hint', 10],
  ['summarize', '📐', 'mode_summarize', 'mode_summarize_hint', 8],
];

function useEscape(fn: () => void) {
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === 'Escape' && fn();
    window.addEventListener('keydown', k);
    return () => window.removeEventListener('keydown', k);
  }, [fn]);
}

function Dialog({ title, onClose, children, id, wide }: { title: string; onClose(): void; children: React.ReactNode; id?: string; wide?: boolean }) {
  const t = useT();
  useEscape(onClose);
  return (
    <div className="prism-modal" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={`prism-dialog${wide ? ' prism-dialog--wide' : ''}`} role="dialog" aria-label={title} id={id}>
        <header className="prism-dialog__head">
          <h2>{title}</h2>
          <button className="prism-btn prism-btn--icon" aria-label={t('common.close')} onClick={onClose}>×</button>
        </header>
        {children}
      </div>
    </div>
  );
}

function Options({ value, onChange }: { value: GenerateOptions; onChange(v: GenerateOptions): void }) {
  const t = useT();
  return (
    <div className="prism-options">
      <label className="prism-field">
        <span>{t('prism.studio.opt_pages')}</span>
        <div className="prism-seg">
          {SLIDE_COUNTS.map((n) => (
            <button key={n} className={`prism-seg__item${value.slideCount === n ? ' prism-seg__item--on' : ''}`} onClick={() => onChange({ ...value, slideCount: n })}>{n}</button>
          ))}
        </div>
      </label>
      <label className="prism-field">
        <span>{t('prism.studio.opt_theme')}</span>
        <select className="prism-input" value={value.theme} onChange={(e) => onChange({ ...value, theme: e.target.value })}>
          {THEME_IDS.map((id) => <option key={id} value={id}>{getTheme(id).name}</option>)}
        </select>
      </label>
      <label className="prism-field">
        <span>{t('prism.studio.opt_images')}</span>
        <div className="prism-seg">
          {IMAGE_STYLES.map(([id, label]) => (
            <button key={id} className={`prism-seg__item${value.imageStyle === id ? ' prism-seg__item--on' : ''}`} onClick={() => onChange({ ...value, imageStyle: id })}>{t(`prism.studio.${label}`)}</button>
          ))}
        </div>
      </label>
      <label className="prism-field">
        <span>{t('prism.studio.opt_language')}</span>
        <select className="prism-input" value={value.lang} onChange={(e) => onChange({ ...value, lang: e.target.value })}>
          {DECK_LANGUAGES.map(([code, name]) => <option key={code} value={code}>{code === 'auto' ? t('prism.studio.lang_auto') : name}</option>)}
        </select>
      </label>
    </div>
  );
}

export const defaultOptions = (mode: GenerateOptions['mode']): GenerateOptions => ({
  mode,
  description: '',
  inputContent: '',
  contentMode: 'deep_generate',
  theme: 'obsidian',
  slideCount: 10,
  imageStyle: 'photo',
  lang: 'auto',
});

function CreateDialog({ onClose, onPaste }: { onClose(): void; onPaste(): void }) {
  const [opts, setOpts] = useState(() => defaultOptions('ai_prompt'));
  const t = useT();
  const [more, setMore] = useState(false);
  const start = () => {
    if (!opts.description.trim()) return;
    usePrismStore.getState().startGenerating({ ...opts, description: opts.description.trim() });
  };
  return (
    <Dialog title={t('prism.studio.create_title')} onClose={onClose} id="prism-create-dialog">
      <textarea
        className="prism-input prism-prompt"
        id="prism-create-prompt"
        autoFocus
        placeholder={t('prism.studio.create_placeholder')}
        value={opts.description}
        onChange={(e) => setOpts({ ...opts, description: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && e.metaKey && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            start();
          }
        }}
      />
      <button className="link-btn" onClick={() => setMore(!more)}>{t('prism.studio.create_options')} {more ? '▾' : '▸'}</button>
      {more && <Options value={opts} onChange={setOpts} />}
      <footer className="prism-dialog__foot">
        <button className="prism-btn" onClick={onPaste}>{t('prism.studio.paste_existing')}</button>
        <button className="prism-btn prism-btn--accent" id="prism-start-generating" disabled={!opts.description.trim()} onClick={start}>{t('prism.studio.start_generating')}</button>
      </footer>
    </Dialog>
  );
}

function ContentDialog({ initial, onClose }: { initial: { text: string; mode: 'paste_text' | 'from_notes'; sourcePath?: string }; onClose(): void }) {
  const t = useT();
  const [opts, setOpts] = useState(() => ({ ...defaultOptions(initial.mode), inputContent: initial.text, sourcePath: initial.sourcePath }));
  const start = () => {
    if (!opts.inputContent.trim()) return;
    usePrismStore.getState().startGenerating({ ...opts, description: '', inputContent: opts.inputContent.trim() });
  };
  return (
    <Dialog title={t('prism.studio.content_title')} onClose={onClose} id="prism-content-dialog" wide>
      <p className="prism-hint">{t('prism.studio.content_hint')}</p>
      <textarea className="prism-input prism-prompt prism-prompt--tall" id="prism-content-text" value={opts.inputContent} onChange={(e) => setOpts({ ...opts, inputContent: e.target.value })} />
      <h4>{t('prism.studio.content_how')}</h4>
      <div className="prism-modes">
        {CONTENT_MODES.map(([id, icon, label, hint, pages]) => (
          <button key={id} className={`prism-mode${opts.contentMode === id ? ' prism-mode--on' : ''}`} data-mode={id} onClick={() => setOpts({ ...opts, contentMode: id, slideCount: pages })}>
            <span className="prism-mode__icon">{icon}</span>
            <strong>{t(`prism.studio.${label}`)}</strong>
            <span>{t(`prism.studio.${hint}`)}</span>
          </button>
        ))}
      </div>
      <Options value={opts} onChange={(v) => setOpts({ ...opts, ...v })} />
      <footer className="prism-dialog__foot">
        <button className="prism-btn prism-btn--accent" id="prism-content-start" disabled={!opts.inputContent.trim()} onClick={start}>{t('prism.studio.start_generating')}</button>
      </footer>
    </Dialog>
  );
}

// Notes a deck can be made from: Markdown outside the Vized folder and dot paths, and
// never a note of a private folder.
export function pickableNotes(vault: string, paths: string[]): { path: string; rel: string; name: string }[] {
  const pd = engine('private-domain');
  return paths
    .filter((p) => p.toLowerCase().endsWith('.md'))
    .map((p) => ({ path: p, rel: vaultRelative(vault, p) ?? p }))
    .filter(({ path, rel }) => !rel.split('/').some((seg) => seg.startsWith('.')) && rel !== PRISM_FOLDER && !rel.startsWith(`${PRISM_FOLDER}/`) && !pd.isBlockedForCloud(path))
    .map(({ path, rel }) => ({ path, rel, name: rel.split('/').pop()!.replace(/\.md$/i, '') }))
    .sort((a, b) => compareByLocale(a.name, b.name));
}

function NotePicker({ onClose, onPicked }: { onClose(): void; onPicked(text: string, path: string): void }) {
  const t = useT();
  const [notes, setNotes] = useState<{ path: string; rel: string; name: string }[] | null>(null);
  const [q, setQ] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    const vault = useAppStore.getState().vaultPath;
    if (!vault) return setNotes([]);
    void buildVaultManifest(vault)
      .then((m) => setNotes(pickableNotes(vault, m.filter((e) => !e.isDir).map((e) => e.path))))
      .catch(() => setNotes([]));
  }, []);
  const shown = useMemo(() => {
    const s = q.trim().toLowerCase();
    return (notes ?? []).filter((n) => !s || n.name.toLowerCase().includes(s) || n.rel.toLowerCase().includes(s));
  }, [notes, q]);
  const choose = async (path: string) => {
    const r = await engine('private-domain').readTextForCloud(path).catch((e) => ({ error: errorText(e) }));
    if ('error' in r) return setError(r.error);
    if (r.blocked) return setError(t('prism.studio.private_not_sent', { name: r.name }));
    onPicked(r.content, path);
  };
  return (
    <Dialog title={t('prism.studio.choose_note')} onClose={onClose} id="prism-note-picker">
      <input className="prism-input" placeholder={t('prism.studio.search_notes')} autoFocus value={q} onChange={(e) => setQ(e.target.value)} />
      {error && <div className="prism-warn">{error}</div>}
      <div className="prism-notes-list">
        {!notes && <Spinner />}
        {shown.slice(0, 40).map((n) => (
          <button key={n.path} className="prism-note" data-path={n.rel} onClick={() => void choose(n.path)}>
            <strong>{n.name}</strong>
            <span>{n.rel.includes('/') ? n.rel.slice(0, n.rel.lastIndexOf('/')) : '/'}</span>
          </button>
        ))}
        {shown.length > 40 && <div className="prism-hint">{t('prism.studio.more_notes', { count: shown.length - 40 })}</div>}
      </div>
    </Dialog>
  );
}

function RenameDialog({ deck, onClose, onDone }: { deck: DeckEntry; onClose(): void; onDone(): void }) {
  const t = useT();
  const [title, setTitle] = useState(deck.title);
  const [error, setError] = useState('');
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.select(), []);
  const go = async () => {
    if (!title.trim()) return;
    try {
      await renameDeck(useAppStore.getState().vaultPath, deck.filePath, title.trim());
      onDone();
    } catch (e) {
      const msg = e && typeof e === 'object' && 'message' in e ? String((e as { message: unknown }).message) : errorText(e);
      console.warn('[Vized] Rename failed:', msg);
      setError(msg);
    }
  };
  return (
    <Dialog title={t('prism.studio.rename_title')} onClose={onClose} id="prism-rename-dialog">
      <input
        ref={ref}
        className="prism-input"
        id="prism-rename-field"
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) void go();
        }}
      />
      {error && <div className="prism-warn" id="prism-rename-error">{error}</div>}
      <footer className="prism-dialog__foot">
        <button className="prism-btn" onClick={onClose}>{t('common.cancel')}</button>
        <button className="prism-btn prism-btn--accent" id="prism-rename-ok" onClick={() => void go()}>{t('prism.studio.rename')}</button>
      </footer>
    </Dialog>
  );
}

function DeleteDialog({ deck, onClose, onDone }: { deck: DeckEntry; onClose(): void; onDone(): void }) {
  const t = useT();
  return (
    <Dialog title={t('prism.studio.delete_title')} onClose={onClose} id="prism-delete-dialog">
      <p>{t('prism.studio.delete_body', { title: deck.title })}</p>
      <footer className="prism-dialog__foot">
        <button className="prism-btn" onClick={onClose}>{t('common.cancel')}</button>
        <button
          className="prism-btn prism-btn--danger"
          id="prism-delete-ok"
          onClick={async () => {
            try {
              await deleteDeck(useAppStore.getState().vaultPath, deck.filePath);
            } catch (e) {
              console.warn('[Vized] Delete failed:', errorText(e));
            }
            onDone();
          }}
        >
          {t('prism.studio.delete')}
        </button>
      </footer>
    </Dialog>
  );
}

export function DeckThumb({ slide, theme }: { slide: DeckEntry['firstSlide']; theme: string }) {
  const t = useT();
  if (!slide) return <div className="prism-card__empty">{t('prism.studio.empty_deck')}</div>;
  return <SlideRenderer slide={slide} themeId={theme} className="prism-card__slide" />;
}

function DeckCard({ deck, onMenu }: { deck: DeckEntry; onMenu(e: React.MouseEvent, d: DeckEntry): void }) {
  const t = useT();
  return (
    <article className="prism-card" data-deck={deck.filePath} onClick={() => void usePrismStore.getState().openDeckFile(deck.filePath)} onContextMenu={(e) => onMenu(e, deck)}>
      <div className="prism-card__thumb"><DeckThumb slide={deck.firstSlide} theme={deck.theme} /></div>
      <div className="prism-card__meta">
        <strong className="prism-card__title">{deck.title}</strong>
        <span>{t('prism.studio.slides_age', { count: deck.slideCount, age: deckAge(deck.modifiedAt) })}</span>
      </div>
      <button className="prism-card__more" aria-label={t('prism.studio.more')} onClick={(e) => { e.stopPropagation(); onMenu(e, deck); }}>⋯</button>
    </article>
  );
}

function useDeckScan() {
  const vault = useAppStore((s) => s.vaultPath);
  const list = usePrismStore((s) => s.deckList);
  const [scanning, setScanning] = useState(true);
  const scan = useCallback(async () => {
    if (!vault) return;
    setScanning(true);
    const decks = await scanDecks(vault).catch((e) => {
      console.warn('[Vized Home] Scan failed:', errorText(e));
      return usePrismStore.getState().deckList;
    });
    usePrismStore.getState().setDeckList(decks);
    setScanning(false);
    const found = await resolveAllImages(decks.flatMap((d) => (d.firstSlide ? [d.firstSlide] : [])));
    if (found.size > 0) usePrismStore.getState().setDeckList([...decks]);
  }, [vault]);
  useEffect(() => {
    void scan();
  }, [scan]);
  return { list, scanning, scan };
}

function HomeView({ scan, list, scanning }: ReturnType<typeof useDeckScan>) {
  const [dialog, setDialog] = useState<null | 'create' | 'notes' | { content: { text: string; mode: 'paste_text' | 'from_notes'; sourcePath?: string } } | { rename: DeckEntry } | { del: DeckEntry }>(null);
  const t = useT();
  const [sort, setSort] = useState<DeckSort>('recent');
  const [search, setSearch] = useState<string | null>(null);
  const [menu, setMenu] = useState<null | { x: number; y: number; deck: DeckEntry }>(null);
  const shown = filterDecks(sortDecks(list, sort, compareByLocale), search ?? '');
  const onMenu = (e: React.MouseEvent, deck: DeckEntry) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, deck });
  };
  const close = useCallback(() => setDialog(null), []);
  return (
    <div className="prism-home__content" id="prism-home">
      <h2 className="prism-home__h">{t('prism.studio.create_new')}</h2>
      <div className="prism-create">
        <button className="prism-create__card" id="prism-new-blank" onClick={() => usePrismStore.getState().newDeck()}>
          <span className="prism-create__icon">＋</span><strong>{t('prism.studio.new_blank')}</strong><span>{t('prism.studio.new_blank_hint')}</span>
        </button>
        <button className="prism-create__card prism-create__card--ai" id="prism-new-ai" onClick={() => setDialog('create')}>
          <span className="prism-create__icon">✦</span><strong>{t('prism.studio.new_ai')}</strong><span>{t('prism.studio.new_ai_hint')}</span>
        </button>
        <button className="prism-create__card" id="prism-new-notes" onClick={() => setDialog('notes')}>
          <span className="prism-create__icon">▤</span><strong>{t('prism.studio.new_notes')}</strong><span>{t('prism.studio.new_notes_hint')}</span>
        </button>
      </div>
      <div className="prism-home__tools">
        <div className="prism-seg">
          {(['recent', 'name', 'created'] as DeckSort[]).map((s) => (
            <button key={s} className={`prism-seg__item${sort === s ? ' prism-seg__item--on' : ''}`} onClick={() => setSort(s)}>{t(`prism.studio.sort_${s}`)}</button>
          ))}
        </div>
        {search === null ? (
          <button className="prism-btn prism-btn--icon" aria-label={t('prism.studio.search')} onClick={() => setSearch('')}><Icon name="search" size={14} /></button>
        ) : (
          <input className="prism-input prism-search" autoFocus placeholder={t('prism.studio.search_decks')} value={search} onChange={(e) => setSearch(e.target.value)} onKeyDown={(e) => e.key === 'Escape' && setSearch(null)} />
        )}
      </div>
      {scanning && list.length === 0 ? (
        <div className="prism-hint"><Spinner /> {t('prism.studio.scanning_vault')}</div>
      ) : shown.length === 0 ? (
        search ? <EmptyState icon="search" title={t('prism.studio.no_matches')} body={t('prism.studio.no_matches_hint')} /> : <EmptyState icon="prism" title={t('prism.studio.no_decks')} body={t('prism.studio.no_decks_hint')} />
      ) : (
        <div className="prism-cards" id="prism-deck-cards">
          {shown.map((d) => <DeckCard key={d.filePath} deck={d} onMenu={onMenu} />)}
        </div>
      )}
      {menu && (
        <PopupMenu
          x={menu.x}
          y={menu.y}
          id="prism-deck-menu"
          onClose={() => setMenu(null)}
          items={[
            { id: 'window', label: t('prism.studio.open_new_window'), run: () => void openPrismWindow(menu.deck.filePath, menu.deck.title) },
            { id: 'rename', label: t('prism.studio.rename'), run: () => setDialog({ rename: menu.deck }) },
            {
              id: 'duplicate',
              label: t('prism.studio.duplicate'),
              run: async () => {
                const vault = useAppStore.getState().vaultPath;
                if (!vault) return;
                try {
                  await duplicateDeck(vault, menu.deck.filePath, menu.deck.title);
                } catch (e) {
                  console.warn('[Vized] Duplicate failed:', errorText(e));
                }
                void scan();
              },
            },
            { id: 'delete', label: t('prism.studio.delete'), danger: true, run: () => setDialog({ del: menu.deck }) },
          ]}
        />
      )}
      {dialog === 'create' && <CreateDialog onClose={close} onPaste={() => setDialog({ content: { text: '', mode: 'paste_text' } })} />}
      {dialog === 'notes' && <NotePicker onClose={close} onPicked={(text, path) => setDialog({ content: { text, mode: 'from_notes', sourcePath: path } })} />}
      {dialog && typeof dialog === 'object' && 'content' in dialog && <ContentDialog initial={dialog.content} onClose={close} />}
      {dialog && typeof dialog === 'object' && 'rename' in dialog && <RenameDialog deck={dialog.rename} onClose={close} onDone={() => { close(); void scan(); }} />}
      {dialog && typeof dialog === 'object' && 'del' in dialog && <DeleteDialog deck={dialog.del} onClose={close} onDone={() => { close(); void scan(); }} />}
    </div>
  );
}

function TemplatesView() {
  const t = useT();
  return (
    <div className="prism-home__content" id="prism-templates">
      <h2 className="prism-home__h">{t('prism.studio.templates')}</h2>
      <p className="prism-hint">{t('prism.studio.templates_hint')}</p>
      <div className="prism-cards">
        {THEME_IDS.map((id) => {
          const th = getTheme(id);
          return (
            <button key={id} className="prism-themecard" data-theme={id} style={{ background: th.colors.slideBg, color: th.colors.slideText }} onClick={() => usePrismStore.getState().newDeck(id)}>
              <span style={{ fontFamily: th.fonts.heading, color: th.colors.slideHeading }}>{th.name}</span>
              <span className="prism-themecard__dots">{[th.colors.slideAccent, th.colors.slideMuted, th.colors.slideBgAlt].map((c) => <i key={c} style={{ background: c }} />)}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

// Share links open outside only when they are https; otherwise they are copied.
export function shareLinkAction(url: string): 'open' | 'copy' {
  try {
    return new URL(url).protocol === 'https:' ? 'open' : 'copy';
  } catch {
    return 'copy';
  }
}

function LinksView({ list, scanning }: { list: DeckEntry[]; scanning: boolean }) {
  const t = useT();
  const [copied, setCopied] = useState<string | null>(null);
  const rows = list.filter((d) => d.shareUrl).sort((a, b) => (Date.parse(b.sharedAt) || -Infinity) - (Date.parse(a.sharedAt) || -Infinity));
  const copy = async (url: string) => {
    await navigator.clipboard.writeText(url).catch(() => undefined);
    setCopied(url);
    setTimeout(() => setCopied(null), 1500);
  };
  return (
    <div className="prism-home__content" id="prism-links">
      <h2 className="prism-home__h">{t('prism.studio.all_links')}</h2>
      {scanning && rows.length === 0 ? <div className="prism-hint"><Spinner /> {t('prism.studio.scanning_decks')}</div> : rows.length === 0 ? (
        <EmptyState icon="link" title={t('prism.studio.no_links')} body={t('prism.studio.no_links_hint')} />
      ) : (
        <table className="prism-links">
          <thead><tr><th>{t('prism.studio.col_presentation')}</th><th>{t('prism.studio.col_link')}</th><th>{t('prism.studio.col_date')}</th><th>{t('prism.studio.col_action')}</th></tr></thead>
          <tbody>
            {rows.map((d) => {
              const date = Date.parse(d.sharedAt);
              return (
                <tr key={d.filePath}>
                  <td><div className="prism-links__deck"><div className="prism-links__thumb"><DeckThumb slide={d.firstSlide} theme={d.theme} /></div><div><strong>{d.title}</strong><span>{t('prism.studio.slide_count', { count: d.slideCount })}</span></div></div></td>
                  <td>
                    <button className="link-btn" onClick={() => (shareLinkAction(d.shareUrl) === 'open' ? plugins.opener.openUrl(d.shareUrl).catch(() => copy(d.shareUrl)) : copy(d.shareUrl))}>{d.shareUrl}</button>
                  </td>
                  <td>{Number.isNaN(date) ? '—' : new Date(date).toLocaleDateString(getCurrentLocale(), { month: 'short', day: 'numeric', year: 'numeric' })}</td>
                  <td><button className="prism-btn" onClick={() => void copy(d.shareUrl)}>{copied === d.shareUrl ? t('prism.studio.copied') : t('prism.studio.copy_link')}</button></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

function LibraryCard({ img, onOpen }: { img: LibraryImage; onOpen(): void }) {
  const t = useT();
  const [url, setUrl] = useState('');
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    void resolveImageUrl(img.fullPath).then(setUrl);
  }, [img.fullPath]);
  return (
    <figure className="prism-libcard" data-image={img.filename}>
      <button className="prism-libcard__img" onClick={onOpen}>{url ? <img src={url} alt="" /> : <span className="prism-thumb__wait" />}</button>
      <figcaption>
        <span className={`prism-badge prism-badge--${img.source}`}>{img.source === 'unsplash' ? 'Unsplash' : 'AI'}</span>
        <span>{t('prism.studio.slide_n', { n: img.slideIndex })}</span>
        <span className="prism-libcard__deck">{img.deckTitle || img.deckId || t('prism.studio.no_deck_info')}</span>
        <button className="link-btn" onClick={async () => { await navigator.clipboard.writeText(img.fullPath).catch(() => undefined); setCopied(true); setTimeout(() => setCopied(false), 1500); }}>{copied ? t('prism.studio.copied_check') : t('prism.studio.copy_path')}</button>
      </figcaption>
    </figure>
  );
}

async function scanLibrary(vault: string, decks: DeckEntry[]): Promise<LibraryImage[]> {
  const paths = await listAssetImages(vault, false);
  const images = paths.flatMap((p) => {
    const img = parseLibraryName(p.split('/').pop()!, p);
    return img ? [img] : [];
  });
  // Prompts and sources from the metadata files; deck titles from the decks that use the image.
  const byPath = new Map<string, { title: string; prompt?: string }>();
  for (const d of decks) {
    try {
      const text = await fileService.readFile(d.filePath);
      for (const m of text.matchAll(/<!--\s*image\s*:\s*(.*?)\s*-->/g)) byPath.set(m[1].split('/').pop()!, { title: d.title });
    } catch {
      /* a deck that cannot be read names no image */
    }
  }
  await Promise.all(
    images.map(async (img) => {
      try {
        const meta = JSON.parse(await fileService.readFile(img.fullPath.replace(/\.[^.]+$/, '.meta.json'))) as Record<string, unknown>;
        if (typeof meta.prompt === 'string') img.imagePrompt = meta.prompt;
        if (meta.source === 'unsplash' || meta.source === 'ai') img.source = meta.source;
      } catch {
        /* no metadata file */
      }
      const d = byPath.get(img.filename);
      if (d) img.deckTitle = d.title;
    }),
  );
  return images.sort((a, b) => compareNewestFirst(a.filename, b.filename));
}

function LibraryView({ list }: { list: DeckEntry[] }) {
  const t = useT();
  const [images, setImages] = useState<LibraryImage[] | null>(null);
  const [tab, setTab] = useState<'all' | 'deck'>('all');
  const [open, setOpen] = useState<LibraryImage | null>(null);
  const [lightUrl, setLightUrl] = useState('');
  useEffect(() => {
    const vault = useAppStore.getState().vaultPath;
    if (vault) void scanLibrary(vault, list).then(setImages);
    else setImages([]);
  }, [list]);
  useEffect(() => {
    if (open) void resolveImageUrl(open.fullPath).then(setLightUrl);
  }, [open]);
  const groups = useMemo(() => {
    const m = new Map<string, LibraryImage[]>();
    for (const img of images ?? []) {
      const k = img.deckTitle || img.deckId;
      m.set(k, [...(m.get(k) ?? []), img]);
    }
    return [...m.entries()];
  }, [images]);
  const columns = [0, 1, 2].map((c) => (images ?? []).filter((_, i) => i % 3 === c));
  return (
    <div className="prism-home__content" id="prism-library">
      <h2 className="prism-home__h">{t('prism.studio.library')} <span className="prism-hint">{t('prism.studio.image_count', { count: images?.length ?? 0 })}</span></h2>
      <div className="prism-seg">
        <button className={`prism-seg__item${tab === 'all' ? ' prism-seg__item--on' : ''}`} onClick={() => setTab('all')}>{t('prism.studio.lib_all')}</button>
        <button className={`prism-seg__item${tab === 'deck' ? ' prism-seg__item--on' : ''}`} onClick={() => setTab('deck')}>{t('prism.studio.lib_by_deck')}</button>
      </div>
      {!images ? <div className="prism-hint"><Spinner /> {t('prism.studio.scanning_library')}</div> : images.length === 0 ? (
        <EmptyState icon="library" title={t('prism.studio.library_empty')} body={t('prism.studio.library_empty_hint')} />
      ) : tab === 'all' ? (
        <div className="prism-libcols">
          {columns.map((col, i) => <div key={i} className="prism-libcol">{col.map((img) => <LibraryCard key={img.fullPath} img={img} onOpen={() => setOpen(img)} />)}</div>)}
        </div>
      ) : (
        groups.map(([name, imgs]) => (
          <section key={name} className="prism-libgroup">
            <h3>{name} <span className="prism-hint">{imgs.length}</span></h3>
            <div className="prism-libgrid">{imgs.map((img) => <LibraryCard key={img.fullPath} img={img} onOpen={() => setOpen(img)} />)}</div>
          </section>
        ))
      )}
      {open && (
        <Dialog title={open.filename} onClose={() => setOpen(null)} wide>
          {lightUrl && <img className="prism-lightbox__img" src={lightUrl} alt="" />}
          {open.source === 'ai' && open.imagePrompt && (
            <p className="prism-hint">{open.imagePrompt} <button className="link-btn" onClick={() => void navigator.clipboard.writeText(open.imagePrompt!).catch(() => undefined)}>{t('prism.studio.copy')}</button></p>
          )}
          <footer className="prism-dialog__foot">
            <button className="prism-btn" onClick={() => void plugins.opener.revealItemInDir(open.fullPath).catch((e) => console.warn('[Vized Home] Reveal failed:', errorText(e)))}>{t(revealLabelKey())}</button>
          </footer>
        </Dialog>
      )}
    </div>
  );
}

export function PrismHome({ detached }: { detached: boolean }) {
  const t = useT();
  const [view, setView] = useState<SideView>('home');
  const scan = useDeckScan();
  const setActivePanel = useAppStore((s) => s.setActivePanel);
  useEffect(() => {
    if (view !== 'home') void scan.scan();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- rescans when a view opens
  }, [view]);
  return (
    <div className="fullpanel prism-home" id="prism-panel" data-view="home">
      <header className="fullpanel__bar">
        {detached ? (
          <button className="link-btn" onClick={() => void plugins.windows.all().then(() => window.close())}>{t('prism.studio.close_window')}</button>
        ) : (
          <button className="link-btn" id="prism-back" onClick={() => setActivePanel('core')}><Icon name="back" size={16} /> {t('prism.studio.back_to_core')}</button>
        )}
        <div className="fullpanel__title"><Icon name="prism" /> PRISM</div>
        <div className="prism-editor__barActions">
          <button className="prism-btn" id="prism-refresh" onClick={() => void scan.scan()}><Icon name="refresh" size={14} /> {t('prism.studio.refresh')}</button>
          {!detached && (
            <button
              className="prism-btn"
              id="prism-new-window"
              onClick={async () => {
                const ok = await openPrismWindow(null, null);
                if (ok) setActivePanel('core');
              }}
            >
              <Icon name="window" size={14} /> {t('prism.studio.new_window')}
            </button>
          )}
        </div>
      </header>
      <div className="prism-home__body">
        <nav className="prism-side">
          <div className="prism-side__brand"><Icon name="prism" size={22} /><div><strong>Vized</strong><span>{t('prism.studio.brand_hint')}</span></div></div>
          {([['home', 'nav_home', 'home'], ['templates', 'templates', 'module'], ['library', 'library', 'library'], ['links', 'links_overview', 'link']] as const).map(([id, label, icon]) => (
            <button key={id} className={`prism-side__item${view === id ? ' prism-side__item--on' : ''}`} data-view={id} onClick={() => setView(id)}>
              <Icon name={icon} size={15} /> {t(`prism.studio.${label}`)}
            </button>
          ))}
        </nav>
        {view === 'home' && <HomeView {...scan} />}
        {view === 'templates' && <TemplatesView />}
        {view === 'library' && <LibraryView list={scan.list} />}
        {view === 'links' && <LinksView list={scan.list} scanning={scan.scanning} />}
      </div>
    </div>
  );
}
