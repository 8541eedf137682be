// The Brief panel of the side panel: up to five documents, a directive, the
// protocol and language, transmit, the small player and the history menu.
import { useEffect, useMemo, useRef, useState } from 'react';
import { lastComponent, vaultRelative } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { useShallow } from 'zustand/react/shallow';
import { Icon, Spinner, useDismiss } from '../../../ui';
import { cloudAccess, useAppStore, useVaultManifest } from '../../../workbench';
import { startAudioEngine } from '../engine-start';
import { addFile, removeFile, setInputText, setLanguage, setProtocol, transmit, useBriefNotice } from '../panel';
import { MODE_LABEL_KEYS, OUTPUT_LANGUAGES, PROTOCOLS, playItem, seek, togglePlay, useAudioStore } from '../store';
import { formatClock } from './AudioLibrary';

function useVaultDocuments(): string[] {
  const manifest = useVaultManifest((s) => s.entries);
  return useMemo(() => manifest.filter((e) => !e.isDir && /\.(md|pdf)$/i.test(e.nameWithExt)).map((e) => e.relativePath), [manifest]);
}

function FilePicker({ onClose }: { onClose: () => void }) {
  const t = useT();
  const docs = useVaultDocuments();
  const selected = useAudioStore((s) => s.selectedFiles);
  const vault = useAppStore((s) => s.vaultPath);
  const active = useAppStore((s) => s.activeFile);
  const [q, setQ] = useState('');
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, true, onClose);
  const activeRel = active && vault ? vaultRelative(vault, active) : null;
  const shown = useMemo(() => {
    const query = q.trim().toLowerCase();
    if (query) return docs.filter((d) => d.toLowerCase().includes(query)).slice(0, 15);
    const first = activeRel && docs.includes(activeRel) ? [activeRel] : [];
    return [...first, ...docs.filter((d) => d !== activeRel).slice(0, 12)];
  }, [docs, q, activeRel]);
  return (
    <div className="brief-picker" ref={ref} id="brief-file-picker">
      <input autoFocus placeholder={t('audio.picker_search')} value={q} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => { if (e.key === 'Escape') onClose(); }} />
      <div className="brief-picker__list">
        {shown.length === 0 && <p className="audio-empty">{t('audio.picker_none')}</p>}
        {shown.map((d) => (
          <button key={d} className={`brief-picker__row${selected.includes(d) ? ' brief-picker__row--on' : ''}`} data-path={d} onClick={() => addFile(d)}>
            <Icon name={selected.includes(d) ? 'check' : 'file'} size={14} />
            <span className="brief-picker__name">{lastComponent(d)}{d === activeRel ? ` ${t('audio.picker_active')}` : ''}</span>
            <span className="brief-picker__path">{d}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

export function AudioPanel() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const s = useAudioStore(useShallow((x) => ({
    selectedFiles: x.selectedFiles, protocol: x.protocol, language: x.language, inputText: x.inputText, status: x.status,
    generatingStartTime: x.generatingStartTime, currentAudioUrl: x.currentAudioUrl, currentTitle: x.currentTitle, isPlaying: x.isPlaying,
    progress: x.progress, currentTime: x.currentTime, currentDuration: x.currentDuration, history: x.history,
  })));
  const notice = useBriefNotice((x) => x.text);
  const [picker, setPicker] = useState(false);
  const [menu, setMenu] = useState<'lang' | 'history' | null>(null);
  const [, tick] = useState(0);
  useEffect(() => {
    void startAudioEngine(vault);
  }, [vault]);
  useEffect(() => {
    if (s.status !== 'generating') return;
    const id = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [s.status]);
  const generating = s.status === 'generating';
  const elapsed = generating && s.generatingStartTime ? Math.floor((Date.now() - s.generatingStartTime) / 1000) : 0;
  const languageLabel = OUTPUT_LANGUAGES.find(([, v]) => v === s.language)?.[0] ?? s.language;
  return (
    <div className="brief" id="brief-panel" data-status={s.status}>
      <header className="brief__head">
        <button className="icon-btn" onClick={() => useAppStore.getState().setActivePanel('chat')} aria-label={t('shell.back_to_chat')} title={t('shell.back_to_chat')}><Icon name="back" /></button>
        <span className="brief__title">{t('audio.brief_title')}</span>
      </header>
      <section className="brief__section">
        <div className="brief__label">{t('audio.brief_sources')}<span>{s.selectedFiles.length}/5</span></div>
        <div className="brief__files" id="brief-files">
          {s.selectedFiles.map((f) => (
            <span key={f} className="brief__file" data-path={f}><Icon name="file" size={12} /> {lastComponent(f)}
              <button aria-label={t('audio.brief_remove_file')} onClick={() => removeFile(f)}><Icon name="close" size={10} /></button></span>
          ))}
          <button className="btn btn--ghost brief__add" id="brief-add-file" onClick={() => setPicker(!picker)}><Icon name="plus" size={13} /> {t('audio.brief_add_file')}</button>
        </div>
        {picker && <FilePicker onClose={() => setPicker(false)} />}
      </section>
      <section className="brief__section">
        <div className="brief__label">{t('audio.brief_protocol')}</div>
        <div className="audio-chips">
          {PROTOCOLS.map((p) => (
            <button key={p.value} className={`audio-chip${s.protocol === p.value ? ' audio-chip--on' : ''}`} data-protocol={p.value} onClick={() => setProtocol(p.value)}>{t(p.key)}</button>
          ))}
        </div>
      </section>
      <section className="brief__section brief__row">
        <div className="brief__label">{t('audio.brief_language')}</div>
        <div className="brief__menu-host">
          <button className="btn btn--ghost" id="brief-language" onClick={() => setMenu(menu === 'lang' ? null : 'lang')}>{languageLabel} ▾</button>
          {menu === 'lang' && (
            <div className="menu brief__menu" role="menu">
              {OUTPUT_LANGUAGES.map(([label, v]) => <button key={v} className="menu__item" role="menuitem" data-lang={v} onClick={() => { setLanguage(v); setMenu(null); }}>{label}</button>)}
            </div>
          )}
        </div>
      </section>
      <section className="brief__section">
        <textarea className="brief__directive" id="brief-directive" rows={4} placeholder={t('audio.brief_directive_placeholder')} value={s.inputText}
          onChange={(e) => setInputText(e.target.value)} disabled={generating} />
        <button className="btn btn--primary btn--wide" id="brief-transmit" disabled={generating}
          onClick={() => void transmit(vault, cloudAccess(), s.language)}>
          {generating ? <><Spinner /> {t('audio.generating_button')} · {formatClock(elapsed)}</> : t('audio.transmit_button')}
        </button>
        {notice && (
          <div className="brief__notice" id="brief-notice" role="alert">
            <span>{notice}</span>
            <button className="icon-btn" aria-label={t('common.close')} onClick={() => useBriefNotice.setState({ text: null })}><Icon name="close" size={12} /></button>
          </div>
        )}
      </section>
      <section className="brief__section brief__player" id="brief-player">
        <button className="audio-mini__play" onClick={togglePlay} disabled={!s.currentAudioUrl}>{s.isPlaying ? '❚❚' : <Icon name="play" size={14} />}</button>
        <div className="brief__player-main">
          <span className="brief__player-title">{s.currentTitle || t('audio.np_nothing')}</span>
          <div className="audio-mini__bar" onPointerDown={(e) => { const r = e.currentTarget.getBoundingClientRect(); seek((e.clientX - r.left) / r.width); }}
            onPointerMove={(e) => { if (e.buttons === 1) { const r = e.currentTarget.getBoundingClientRect(); seek((e.clientX - r.left) / r.width); } }}>
            <div style={{ width: `${s.progress}%` }} />
          </div>
        </div>
        <span className="audio-mini__time">{formatClock(s.currentTime)} / {formatClock(s.currentDuration)}</span>
        <div className="brief__menu-host">
          <button className="icon-btn" id="brief-history" aria-label={t('audio.brief_history')} onClick={() => setMenu(menu === 'history' ? null : 'history')}><Icon name="list" size={15} /></button>
          {menu === 'history' && (
            <div className="menu brief__menu brief__menu--up" role="menu">
              {s.history.length === 0 && <span className="menu__item">{t('audio.lib_empty')}</span>}
              {s.history.slice(0, 50).map((h) => (
                <button key={h.id} className="menu__item brief__hist" role="menuitem" onClick={() => {
                  setMenu(null);
                  void playItem(h).then((ok) => { if (!ok) useBriefNotice.setState({ text: 'Audio file not found on disk.' }); });
                }}>
                  <span>{h.title}</span><span className="brief__hist-meta">{formatClock(h.duration)} · {t(MODE_LABEL_KEYS[h.mode] ?? 'audio.mode_imported')}</span>
                </button>
              ))}
            </div>
          )}
        </div>
      </section>
    </div>
  );
}
