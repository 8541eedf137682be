// The audio engine: now playing, library, favourites and playlists, its header with
// the counts, the detach and Brief buttons, the mini player and the keys.
import { useEffect, useMemo, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { AUDIO_ENGINE, mainEntryMode, openAudioInNewWindow, showAssistantPanel, useAppStore } from '../../../workbench';
import { startAudioEngine } from '../engine-start';
import { neighbourItem, playItem, seek, skipSeconds, toggleFavorite, togglePlay, useAudioStore } from '../store';
import { AudioFavorites, AudioLibrary, formatClock } from './AudioLibrary';
import { AudioNowPlaying } from './AudioNowPlaying';
import { AudioPlaylists } from './AudioPlaylists';

type EngineTab = 'now' | 'library' | 'favorites' | 'playlists';
const TABS: { id: EngineTab; key: string }[] = [
  { id: 'now', key: 'audio.tab_now_playing' },
  { id: 'library', key: 'audio.tab_library' },
  { id: 'favorites', key: 'audio.tab_favorites' },
  { id: 'playlists', key: 'audio.tab_playlists' },
];

export function totalsLine(t: (k: string, v?: Record<string, unknown>) => string, count: number, seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const h = Math.floor(minutes / 60);
  return h > 0 ? t('audio.header_count_hours', { count, hours: h, minutes: minutes % 60 }) : t('audio.header_count', { count, minutes });
}

function MiniPlayer({ onOpen }: { onOpen: () => void }) {
  const title = useAudioStore((s) => s.currentTitle);
  const time = useAudioStore((s) => s.currentTime);
  const duration = useAudioStore((s) => s.currentDuration);
  const progress = useAudioStore((s) => s.progress);
  const playing = useAudioStore((s) => s.isPlaying);
  return (
    <div className="audio-mini" id="audio-mini-player">
      <button className="audio-mini__play" onClick={togglePlay}>{playing ? '❚❚' : <Icon name="play" size={14} />}</button>
      <button className="audio-mini__title" onClick={onOpen}>{title}</button>
      <span className="audio-mini__time">{formatClock(time)} / {formatClock(duration)}</span>
      <div className="audio-mini__bar" onPointerDown={(e) => { const r = e.currentTarget.getBoundingClientRect(); seek((e.clientX - r.left) / r.width); }}>
        <div style={{ width: `${progress}%` }} />
      </div>
    </div>
  );
}

const inTextField = (e: KeyboardEvent) => {
  const el = e.target as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
};

export function AudioEngine() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const history = useAudioStore((s) => s.history);
  const loaded = useAudioStore((s) => s.currentAudioUrl !== null);
  const request = useAudioStore((s) => s.requestNowPlaying);
  const [tab, setTab] = useState<EngineTab>(request > 0 || loaded ? 'now' : 'library');
  const detached = mainEntryMode() === 'audio';
  useEffect(() => {
    void startAudioEngine(vault);
  }, [vault]);
  useEffect(() => {
    if (request > 0) setTab('now');
  }, [request]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (inTextField(e)) return;
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === ' ' && !mod) { e.preventDefault(); togglePlay(); }
      else if (e.key === 'ArrowLeft' && !mod) { e.preventDefault(); skipSeconds(e.shiftKey ? -15 : -5); }
      else if (e.key === 'ArrowRight' && !mod) { e.preventDefault(); skipSeconds(e.shiftKey ? 15 : 5); }
      else if (mod && e.shiftKey && e.key.toLowerCase() === 'f') { e.preventDefault(); const id = useAudioStore.getState().currentItemId; if (id) toggleFavorite(id); }
      else if (mod && !e.shiftKey && e.key.toLowerCase() === 'l') { e.preventDefault(); setTab('library'); }
      else if (mod && !e.shiftKey && e.key.toLowerCase() === 'p') { e.preventDefault(); setTab('now'); }
      else if (e.key === '[' || e.key === ']') { const n = neighbourItem(e.key === '[' ? -1 : 1); if (n) void playItem(n); }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);
  const total = useMemo(() => history.reduce((n, h) => n + (h.duration || 0), 0), [history]);
  return (
    <div className="audio-engine" id="audio-engine">
      <header className="audio-engine__head">
        <div className="audio-engine__title">
          <Icon name="audio" size={18} />
          <span>{t('editor.tab_audio_engine')}</span>
          <span className="audio-engine__count" id="audio-engine-count">{totalsLine(t, history.length, total)}</span>
        </div>
        <nav className="audio-tabs" role="tablist">
          {TABS.map((x) => (
            <button key={x.id} role="tab" aria-selected={tab === x.id} className={`audio-tab${tab === x.id ? ' audio-tab--on' : ''}`} data-tab={x.id} onClick={() => setTab(x.id)}>{t(x.key)}</button>
          ))}
        </nav>
        <div className="audio-engine__actions">
          {!detached && (
            <button className="icon-btn" title={t('audio.open_window')} aria-label={t('audio.open_window')} onClick={() => { void openAudioInNewWindow(); useAppStore.getState().closeTab(AUDIO_ENGINE); }}>
              <Icon name="window" size={16} />
            </button>
          )}
          {!detached && <button className="btn btn--primary audio-engine__brief" id="audio-open-brief" onClick={() => showAssistantPanel('audio')}>⚡ Brief</button>}
        </div>
      </header>
      <div className="audio-engine__body">
        {tab === 'now' && <AudioNowPlaying />}
        {tab === 'library' && <AudioLibrary />}
        {tab === 'favorites' && <AudioFavorites />}
        {tab === 'playlists' && <AudioPlaylists />}
      </div>
      {tab !== 'now' && loaded && <MiniPlayer onOpen={() => setTab('now')} />}
    </div>
  );
}

// The detached audio window: its startup ran already; the engine over the whole window.
export function AudioDetachedShell() {
  useEffect(() => {
    const vault = useAppStore.getState().vaultPath;
    if (vault) void import('../../../platform/private-domain').then((pd) => pd.initSanctumSet(vault)).catch((e) => console.warn('[AudioEngine] private folders not bound:', e));
  }, []);
  return <div className="detached detached--audio" id="detached-audio"><AudioEngine /></div>;
}
