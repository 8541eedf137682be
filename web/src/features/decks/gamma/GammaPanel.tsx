// The Gamma panel ("GAMMA FORGE"): up to three notes and an instruction become a
// presentation made by the outside Gamma service; the result is shown in a frame
// (only a link on the Gamma host), with a history of earlier results.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { t as tr, useT } from '../../../platform/i18n';
import { invoke, plugins } from '../../../platform/ipc';
import { isSanctumPath } from '../../../platform/private-domain';
import { useAppStore, useVaultManifest } from '../../../workbench';
import { GAMMA_MODES, isGammaFrameLink, isGammaLink } from './gamma';
import { useGammaPanel } from './store';
import './gamma.css';

async function openLink(url: string): Promise<void> {
  try {
    await invoke('open_external', { url });
    return;
  } catch (e) {
    console.warn('[Gamma] open_external failed:', errorText(e));
  }
  try {
    await plugins.opener.openUrl(url);
    return;
  } catch (e) {
    console.warn('[Gamma] opener failed:', errorText(e));
  }
  try {
    await navigator.clipboard.writeText(url);
    window.alert(tr('prism.studio.gamma_link_copied'));
  } catch {
    window.prompt(tr('prism.studio.copy_url'), url);
  }
}

function FileSearch({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [query, setQuery] = useState('');
  const entries = useVaultManifest((s) => s.entries);
  const active = useAppStore((s) => s.activeFile);
  const selected = useGammaPanel((s) => s.selectedFiles);
  const toggle = useGammaPanel((s) => s.toggleFile);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [onClose]);
  // Private notes are not offered at all.
  const notes = useMemo(() => entries.filter((e) => !e.isDir && e.ext === 'md' && !isSanctumPath(e.path)), [entries]);
  const q = query.trim().toLowerCase();
  const shown = q
    ? notes.filter((n) => n.nameWithExt.toLowerCase().includes(q) || n.relativePath.toLowerCase().includes(q)).slice(0, 15)
    : [...notes.filter((n) => n.path === active), ...notes.filter((n) => n.path !== active).slice(0, 12)];
  return (
    <div className="gamma-search" ref={box} id="gamma-search">
      <input className="input" autoFocus placeholder={t('prism.studio.gamma_search')} value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={(e) => e.key === 'Escape' && onClose()} />
      <ul>
        {shown.map((n) => (
          <li key={n.path}>
            <button className={selected.includes(n.path) ? 'gamma-search__on' : ''} onClick={() => toggle(n.path)} title={n.relativePath}>
              {n.name}
              {n.path === active ? t('prism.studio.gamma_active') : ''}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Slider({ min, max, value, onChange, left, right, id }: { min: number; max: number; value: number; onChange(v: number): void; left: string; right: string; id: string }) {
  return (
    <div className="gamma-slider">
      <input id={id} type="range" min={min} max={max} step={1} value={value} onChange={(e) => onChange(Math.round(Number(e.target.value)))} />
      <div className="gamma-slider__ends">
        <span>{left}</span>
        <span className="gamma-slider__value">{value}</span>
        <span>{right}</span>
      </div>
    </div>
  );
}

export function GammaPanel() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const setActivePanel = useAppStore((s) => s.setActivePanel);
  const s = useGammaPanel();
  const historyBox = useRef<HTMLDivElement>(null);
  const frameOk = isGammaFrameLink(s.embedUrl, s.gammaHost, window.location.origin);
  const openOk = isGammaLink(s.gammaUrl, s.gammaHost, window.location.origin);

  useEffect(() => {
    if (vault) void useGammaPanel.getState().load(vault);
  }, [vault]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') useGammaPanel.getState().set({ historyOpen: false, searchOpen: false });
    };
    // A click outside the history list closes it.
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (historyBox.current && !historyBox.current.contains(t) && !(t instanceof Element && t.closest('#gamma-history-toggle'))) useGammaPanel.getState().set({ historyOpen: false });
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onDown);
    };
  }, []);

  return (
    <div className="gamma-panel" id="gamma-panel">
      <header className="gamma-panel__head">
        <button className="gamma-panel__logo" onClick={() => setActivePanel('core')} title={t('prism.studio.gamma_core')}>◆</button>
        <div className="gamma-panel__title">GAMMA FORGE</div>
        <button className="gamma-panel__btn" id="gamma-history-toggle" onClick={() => s.set({ historyOpen: !s.historyOpen })}>{t('prism.studio.gamma_history')}</button>
      </header>
      {s.historyOpen && (
        <div className="gamma-history" id="gamma-history" ref={historyBox}>
          {s.history.length === 0 ? (
            <div className="gamma-history__empty">{t('prism.studio.gamma_no_history')}</div>
          ) : (
            s.history.map((h) => (
              <button key={h.id} className="gamma-history__item" onClick={() => s.showEntry(h)}>
                <span className="gamma-history__title">{h.title}</span>
                <span className="gamma-history__meta" title={h.date}>{t('prism.studio.gamma_entry_meta', { slides: h.slides, mode: h.mode })}</span>
              </button>
            ))
          )}
        </div>
      )}
      <div className="gamma-panel__body">
        <div className="gamma-preview" id="gamma-preview">
          {s.embedUrl && frameOk ? (
            <iframe id="gamma-frame" src={s.embedUrl} title="Gamma" allowFullScreen sandbox="allow-scripts allow-same-origin allow-popups allow-forms" referrerPolicy="no-referrer" />
          ) : (
            <div className="gamma-preview__empty">
              <span className="gamma-preview__word">Gamma</span>{t('prism.studio.gamma_powered')}
            </div>
          )}
        </div>
        {s.gammaUrl && openOk && (
          <button className="gamma-panel__btn gamma-panel__open" id="gamma-open" onClick={() => void openLink(s.gammaUrl)}>{t('prism.studio.gamma_open_in')}</button>
        )}
        <div className="gamma-files">
          {s.selectedFiles.map((p) => (
            <span key={p} className="gamma-tag">
              {p.split('/').pop()?.replace(/\.md$/i, '')}
              <button aria-label={t('prism.studio.remove')} onClick={() => s.toggleFile(p)}>×</button>
            </span>
          ))}
          <button className="gamma-panel__btn" id="gamma-add-file" onClick={() => s.set({ searchOpen: !s.searchOpen })}>{t('prism.studio.gamma_add_file')}</button>
          {s.searchOpen && <FileSearch onClose={() => s.set({ searchOpen: false })} />}
        </div>
        <textarea
          className="gamma-input"
          id="gamma-instruction"
          placeholder={t('prism.studio.gamma_describe')}
          value={s.instruction}
          onChange={(e) => s.set({ instruction: e.target.value })}
        />
        <Slider id="gamma-slides" min={8} max={16} value={s.slidesValue} onChange={(v) => s.set({ slidesValue: v })} left={t('prism.studio.gamma_slides_n', { n: 8 })} right={t('prism.studio.gamma_slides_n', { n: 16 })} />
        <Slider id="gamma-ratio" min={0} max={100} value={s.ratioValue} onChange={(v) => s.set({ ratioValue: v })} left={t('prism.studio.gamma_image_heavy')} right={t('prism.studio.gamma_text_heavy')} />
        <div className="gamma-modes">
          {GAMMA_MODES.map((m) => (
            <button key={m.id} className={`gamma-mode${s.selectedMode === m.id ? ' gamma-mode--on' : ''}`} onClick={() => s.set({ selectedMode: m.id })}>{t(m.labelKey)}</button>
          ))}
        </div>
        <button className="gamma-forge" id="gamma-forge" disabled={s.isForging} onClick={() => void s.forgeNow()}>
          {s.isForging ? t('prism.studio.gamma_forging') : t('prism.studio.gamma_forge')}
        </button>
        {s.notice && <div className="gamma-notice" id="gamma-notice">{s.notice}</div>}
        {s.error && <div className="gamma-error" id="gamma-error">{s.error}</div>}
      </div>
      <footer className="gamma-panel__foot">
        <button className="gamma-panel__btn" onClick={() => setActivePanel('chat')}>{t('prism.studio.gamma_back_chat')}</button>
      </footer>
    </div>
  );
}
