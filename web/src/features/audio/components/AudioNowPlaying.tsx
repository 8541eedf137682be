// Now playing: the controls, the decorative waveform with the position, and the
// script beside the sound with the block being spoken highlighted.
import { useEffect, useMemo, useRef, useState } from 'react';
import { baseName, joinPath, parentPath, vaultAbsolute } from '../../../base/paths';
import { useT } from '../../../platform/i18n';
import { fileService, vaultFiles } from '../../../platform/vault';
import { Icon } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { AUDIO_FOLDER, findCompanionScript, withoutExtension, type HistoryItem } from '../history';
import { generateWaveform, highlightedBlock, parseScript, type ScriptBlock } from '../script';
import { MODE_LABEL_KEYS, neighbourItem, playItem, saveHistoryToVault, seek, setPlaybackRate, togglePlay, toggleFavorite, useAudioStore } from '../store';
import { formatClock } from './AudioLibrary';

const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2];

// The script of an item: its `scriptPath`, else the ".md" beside the audio, else one of
// the audio folder's scripts that names it. A found script is kept on the item.
async function companionScript(vault: string, item: HistoryItem): Promise<{ path: string; text: string } | null> {
  const read = async (rel: string) => {
    try {
      return await fileService.readFile(vaultAbsolute(vault, rel));
    } catch {
      return null;
    }
  };
  if (item.scriptPath) {
    const text = await read(item.scriptPath);
    if (text !== null) return { path: item.scriptPath, text };
  }
  if (!item.filePath) return null;
  const beside = `${withoutExtension(item.filePath)}.md`;
  let found: string | null = (await read(beside)) !== null ? beside : null;
  if (!found) {
    const dir = vaultAbsolute(vault, AUDIO_FOLDER);
    const names = (await vaultFiles.readDir(dir).catch(() => [])).filter((e) => e.isFile && /\.md$/i.test(e.name)).map((e) => e.name);
    const name = await findCompanionScript(baseName(item.filePath), item.filePath, names, (n) => read(`${AUDIO_FOLDER}/${n}`));
    if (name) found = `${AUDIO_FOLDER}/${name}`;
  }
  if (!found) return null;
  const text = await read(found);
  if (text === null) return null;
  useAudioStore.setState((s) => ({ history: s.history.map((h) => (h.id === item.id ? { ...h, scriptPath: found! } : h)) }));
  void saveHistoryToVault();
  return { path: found, text };
}

function Script({ blocks, fraction, follow }: { blocks: ScriptBlock[]; fraction: number; follow: boolean }) {
  const t = useT();
  const active = highlightedBlock(blocks, fraction);
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  useEffect(() => {
    if (follow && active >= 0) refs.current[active]?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [active, follow]);
  if (blocks.length === 0) return <p className="audio-empty">{t('audio.np_no_script')}</p>;
  return (
    <div className="audio-script" id="audio-script">
      {blocks.map((b, i) => {
        if ('isSectionDivider' in b) return <div key={i} className="audio-script__divider">{b.sectionLabel ? <span>{b.sectionLabel}</span> : null}</div>;
        const cls = `audio-script__block${i === active ? ' audio-script__block--on' : ''}`;
        return (
          <div key={i} className={cls} ref={(el) => { refs.current[i] = el; }}>
            {'speaker' in b && <div className="audio-script__speaker">{b.speaker}</div>}
            <p>{b.text}</p>
          </div>
        );
      })}
    </div>
  );
}

export function AudioNowPlaying() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const url = useAudioStore((s) => s.currentAudioUrl);
  const title = useAudioStore((s) => s.currentTitle);
  const duration = useAudioStore((s) => s.currentDuration);
  const time = useAudioStore((s) => s.currentTime);
  const progress = useAudioStore((s) => s.progress);
  const playing = useAudioStore((s) => s.isPlaying);
  const rate = useAudioStore((s) => s.playbackRate);
  const itemId = useAudioStore((s) => s.currentItemId);
  const item = useAudioStore((s) => s.history.find((h) => h.id === s.currentItemId) ?? s.history.find((h) => h.title === s.currentTitle) ?? null);
  const [script, setScript] = useState<{ path: string; text: string } | null>(null);
  const [follow, setFollow] = useState(true);
  useEffect(() => {
    setScript(null);
    if (!vault || !item) return;
    let alive = true;
    void companionScript(vault, item).then((s) => alive && setScript(s));
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [vault, item?.id, item?.scriptPath, item?.filePath]);
  const blocks = useMemo(() => parseScript(script?.text), [script]);
  const bars = useMemo(() => generateWaveform(96, (itemId ?? title).split('').reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7)), [itemId, title]);
  const bar = useRef<HTMLDivElement>(null);
  const seekAt = (clientX: number) => {
    const r = bar.current?.getBoundingClientRect();
    if (r && r.width > 0) seek((clientX - r.left) / r.width);
  };
  if (!url && !title) return <div className="audio-np audio-np--empty" id="audio-now-playing"><Icon name="audio" size={30} /><p>{t('audio.np_nothing')}</p></div>;
  return (
    <div className="audio-np" id="audio-now-playing">
      <div className="audio-np__stage">
        <div className="audio-np__kicker">{item ? t(MODE_LABEL_KEYS[item.mode] ?? 'audio.mode_imported') : t('audio.np_label')}</div>
        <h2 className="audio-np__title" id="audio-np-title">{title || t('audio.np_untitled')}</h2>
        <div className="audio-wave" ref={bar} onPointerDown={(e) => { seekAt(e.clientX); (e.target as HTMLElement).setPointerCapture?.(e.pointerId); }}
          onPointerMove={(e) => { if (e.buttons === 1) seekAt(e.clientX); }}>
          {bars.map((h, i) => <span key={i} className={i / bars.length < progress / 100 ? 'on' : ''} style={{ height: `${Math.round(h * 100)}%` }} />)}
        </div>
        <div className="audio-np__times"><span id="audio-np-time">{formatClock(time)}</span><span>{formatClock(duration)}</span></div>
        <div className="audio-np__controls">
          <button className="icon-btn" onClick={() => { const p = neighbourItem(-1); if (p) void playItem(p); }} aria-label={t('audio.np_prev')}><Icon name="back" /></button>
          <button className="audio-np__play" id="audio-np-play" onClick={togglePlay} aria-label={playing ? t('audio.np_pause') : t('audio.np_play')}>{playing ? '❚❚' : <Icon name="play" size={22} />}</button>
          <button className="icon-btn icon-btn--flip" onClick={() => { const n = neighbourItem(1); if (n) void playItem(n); }} aria-label={t('audio.np_next')}><Icon name="back" /></button>
          <button className="btn btn--ghost audio-np__speed" onClick={() => setPlaybackRate(SPEEDS[(SPEEDS.indexOf(rate) + 1) % SPEEDS.length])}>{rate}×</button>
          {item && <button className={`audio-row__fav${item.favorite ? ' audio-row__fav--on' : ''}`} onClick={() => toggleFavorite(item.id)} aria-label={t('audio.lib_favorite')}>{item.favorite ? '★' : '☆'}</button>}
        </div>
      </div>
      <aside className="audio-np__script">
        <header className="audio-np__script-head">
          <span>{t('audio.np_script')}</span>
          {script && vault && <button className="btn btn--ghost" onClick={() => useAppStore.getState().openTab(joinPath(parentPath(vaultAbsolute(vault, script.path)), baseName(script.path)))}>{t('audio.lib_open_script')}</button>}
          <label className="audio-np__follow"><input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} /> {t('audio.np_follow')}</label>
        </header>
        <Script blocks={blocks} fraction={progress / 100} follow={follow} />
      </aside>
    </div>
  );
}
