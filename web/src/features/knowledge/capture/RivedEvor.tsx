// The Rived Evor sidebar: the capture gallery with its counters and filters, and
// the capture panel (drop a file, paste a link or text) with its status panel.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { baseName, isInVault, vaultRelative } from '../../../base/paths';
import { useCurrentUiLocale, useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { outsideFiles } from '../../../platform/vault/outside-files';
import { base64ToBytes } from '../../../platform/vault';
import { Icon, Spinner } from '../../../ui';
import { DROP_PRIORITY, engine, requestAddToProject, useAppStore, useDropZone } from '../../../workbench';
import { HitThumbnail } from '../recall/HitThumbnail';
import { AUDIO_EXTENSIONS, CAPTURE_MODES, useBlackHoleStore, type CaptureFile, type CaptureMode } from './capture';
import { useBlackHoleContentStore } from './content';
import { blackHoleCarrierLabelKey, type CaptureEntry } from './parse';
import '../knowledge.css';

export const OPEN_BLACKHOLE_EVENT = 'sarvoketra:open-blackhole';

const extOf = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
};

// Reads a file for capturing: a file of the Vault only through the private domain's
// gate (a private one, or any while the roots are not known, is refused).
async function readForCapture(path: string, t: (k: string) => string): Promise<CaptureFile> {
  const name = baseName(path);
  const ext = extOf(name);
  if (AUDIO_EXTENSIONS.has(ext)) throw new Error(t('core.bh_voice_refused'));
  const vault = useAppStore.getState().vaultPath;
  const privateDomain = engine('private-domain');
  if (vault && isInVault(vault, path)) {
    const read = await privateDomain.readBytesForCloud(path);
    if (read.blocked) throw new Error(t('core.bh_private_refused'));
    return { name, ext, bytes: read.bytes };
  }
  return { name, ext, bytes: base64ToBytes(await outsideFiles.readBase64(path)) };
}

const MODE_KEYS: Record<CaptureMode, string> = { auto: 'core.bh_mode_auto', vision: 'core.bh_mode_vision', doc: 'core.bh_mode_doc', web: 'core.bh_mode_web', text: 'core.bh_mode_text', screenshot: 'core.bh_mode_screenshot' };

function CapturePanel({ onClose }: { onClose: () => void }) {
  const t = useT();
  const s = useBlackHoleStore();
  const zone = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const running = s.phase === 'submitting' || s.phase === 'processing';
  const take = (path: string) => {
    readForCapture(path, t).then((f) => useBlackHoleStore.getState().setSelectedFile(f), (e) => useBlackHoleStore.getState().showError(errorText(e) || t('core.bh_unknown_error')));
  };
  useDropZone({ ref: zone, priority: DROP_PRIORITY.blackHole, onDrop: (paths) => paths[0] && take(paths[0]) });
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (card.current && !card.current.contains(e.target as Node) && !running) onClose();
    };
    window.addEventListener('mousedown', outside);
    return () => window.removeEventListener('mousedown', outside);
  }, [onClose, running]);
  const choose = async () => {
    if (running) return;
    const picked = await plugins.dialog.open({ multiple: false, directory: false, title: t('core.bh_title') }).catch(() => null);
    if (typeof picked === 'string') take(picked);
  };
  const start = () => {
    const { apiKey } = engine('credentials').cloudAccess();
    if (!apiKey) return s.showError(t('core.bh_need_key'));
    if (!useAppStore.getState().vaultPath) return s.showError(t('core.bh_need_vault'));
    if (!s.selectedFile && !s.captureText.trim()) return s.showError(t('core.bh_need_input'));
    void s.capture(t(MODE_KEYS[s.mode]));
  };
  return (
    <div className="kd-bh-panel" ref={card} id="capture-panel">
      <div className="kd-bh-panel__head"><span className="kd-bh-panel__title">{t('core.bh_title')}</span><span className="kd-note">{t('core.bh_tagline')}</span></div>
      <div ref={zone} className="kd-drop" role="button" tabIndex={0} onClick={() => void choose()} id="capture-drop">
        <Icon name="blackhole" size={26} />
        {s.selectedFile ? <span className="kd-drop__main">{t('core.bh_selected', { name: s.selectedFile.name })}</span> : (
          <><span className="kd-drop__main">{t('core.bh_drop')}</span><span className="kd-note">{t('core.bh_drop_hint')}</span></>
        )}
      </div>
      <textarea className="input kd-bh-text" id="capture-text" placeholder={t('core.bh_text_placeholder')} value={s.captureText} disabled={running} onChange={(e) => s.setCaptureText(e.target.value)} />
      <input className="input" id="capture-note" placeholder={t('core.bh_note_placeholder')} value={s.note} disabled={running} onChange={(e) => s.setNote(e.target.value)} />
      <div className="kd-chips">
        {CAPTURE_MODES.map((m) => (
          <button key={m} className={`kd-mode-chip${s.mode === m ? ' kd-mode-chip--on' : ''}`} disabled={running} onClick={() => s.setMode(m)} data-mode={m}>{t(MODE_KEYS[m])}</button>
        ))}
        <button className="kd-mode-chip" disabled title={t('core.bh_voice_soon')}>{t('core.bh_mode_voice')} · {t('core.bh_voice_soon')}</button>
      </div>
      <button className="btn btn--primary btn--wide" id="capture-go" disabled={running} onClick={start}>{t('core.bh_capture')}</button>
    </div>
  );
}

function carrierIcon(c: CaptureEntry): string {
  if (c.carrier === 'video') return 'video';
  if (c.carrier === 'audio' || c.carrier === 'voice' || c.carrier === 'meeting') return 'audio';
  if (c.carrier === 'web') return 'cloud';
  if (c.carrier === 'image' || c.carrier === 'vision' || c.carrier === 'screenshot') return 'facet';
  return 'file';
}

function platformLabel(t: (k: string) => string, p: string): string {
  if (p === 'ios') return 'iOS';
  if (p === 'macos' || p === 'mac') return 'Mac';
  if (p === 'unknown' || !p) return t('core.bh_unknown_source');
  return p;
}

function CaptureCard({ c }: { c: CaptureEntry }) {
  const t = useT();
  const locale = useCurrentUiLocale();
  const carrierKey = blackHoleCarrierLabelKey(c.carrier);
  const d = new Date(c.createdAt);
  const when = Number.isNaN(d.getTime()) ? '—' : d.toLocaleString(locale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  const thumb = c.originalPath && c.carrier !== 'web' && c.carrier !== 'text';
  const isImage = thumb && /\.(png|jpe?g|webp|gif|heic|heif)$/i.test(c.originalPath!);
  return (
    <div className="kd-capture" data-capture={c.filePath}>
      {thumb && (
        <button className="kd-capture__thumb" onClick={() => useAppStore.getState().openFile(c.originalPath!)} title={c.originalName ?? ''}>
          {isImage ? <HitThumbnail path={c.originalPath!} size={64} /> : <span className="kd-thumb"><Icon name={carrierIcon(c)} size={22} /></span>}
        </button>
      )}
      <button className="kd-capture__body" onClick={() => useAppStore.getState().openFile(c.filePath)}>
        <span className="kd-capture__title">{c.title}</span>
        <span className="kd-capture__preview">{c.preview}</span>
        <span className="kd-capture__meta">
          <span className="kd-badge">{carrierKey ? t(carrierKey) : c.carrier}</span>
          <span className={`kd-badge${c.status === 'raw' ? '' : ' kd-badge--crystal'}`}>{c.status === 'raw' ? t('core.bh_pending') : c.status}</span>
          {c.tags.slice(0, 2).map((tag) => <span key={tag} className="kd-tag">#{tag}</span>)}
          {c.tags.length > 2 && <span className="kd-tag">+{c.tags.length - 2}</span>}
        </span>
        <span className="kd-note">{when} · {platformLabel(t, c.platform)}{c.note ? ` · ✎ ${c.note}` : ''}</span>
      </button>
      <button
        className="btn btn--ghost btn--small kd-capture__project"
        title={t('core.projects_sheet_title')}
        aria-label={t('core.projects_sheet_title')}
        onClick={() => {
          // The capture's note, and its original file when that lies in the Vault.
          const vault = useAppStore.getState().vaultPath;
          const rel = [c.filePath, c.originalPath ?? ''].filter((p) => p && isInVault(vault, p)).map((p) => vaultRelative(vault, p)).filter((p): p is string => !!p);
          requestAddToProject(rel, 'recall');
        }}
      >
        ＋
      </button>
    </div>
  );
}

export function RivedEvorSidebar() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const content = useBlackHoleContentStore();
  const phase = useBlackHoleStore((s) => s.phase);
  const [panel, setPanel] = useState(false);
  const [carrier, setCarrier] = useState('');
  const [status, setStatus] = useState('');
  useEffect(() => void useBlackHoleContentStore.getState().load(vault), [vault, phase]);
  // A finished capture closes the panel; its status stays in view.
  useEffect(() => {
    if (phase === 'complete') setPanel(false);
  }, [phase]);
  useEffect(() => {
    const open = () => setPanel(true);
    window.addEventListener(OPEN_BLACKHOLE_EVENT, open);
    return () => window.removeEventListener(OPEN_BLACKHOLE_EVENT, open);
  }, []);
  const carriers = useMemo(() => [...new Set(content.captures.map((c) => c.carrier))], [content.captures]);
  const statuses = useMemo(() => [...new Set(content.captures.map((c) => c.status))], [content.captures]);
  const shown = content.captures.filter((c) => (!carrier || c.carrier === carrier) && (!status || c.status === status));
  const label = (c: string) => { const k = blackHoleCarrierLabelKey(c); return k ? t(k) : c; };
  return (
    <div className="kd" id="rived-evor">
      <div className="kd-head">
        <div className="kd-head__title">{t('sidebar.card_blackhole_name')}<button className="btn btn--primary kd-bh-open" id="open-capture" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_BLACKHOLE_EVENT))}>{t('core.bh_capture_button')}</button></div>
        <div className="kd-head__sub">{t('core.bh_gallery_line')}</div>
      </div>
      <div className="kd-counters">
        <div className="kd-counter"><span className="kd-counter__n">{content.stats.today}</span><span className="kd-note">{t('core.timeline_today')}</span></div>
        <div className="kd-counter"><span className="kd-counter__n">{content.stats.pending}</span><span className="kd-note">{t('core.bh_pending')}</span></div>
        <div className="kd-counter"><span className="kd-counter__n">{content.stats.total}</span><span className="kd-note">{t('core.bh_total')}</span></div>
      </div>
      <div className="kd-filters">
        <select className="input" value={carrier} onChange={(e) => setCarrier(e.target.value)} aria-label={t('core.bh_all_carriers')}>
          <option value="">{t('core.bh_all_carriers')}</option>
          {carriers.map((c) => <option key={c} value={c}>{label(c)}</option>)}
        </select>
        <select className="input" value={status} onChange={(e) => setStatus(e.target.value)} aria-label={t('core.bh_all_statuses')}>
          <option value="">{t('core.bh_all_statuses')}</option>
          {statuses.map((s) => <option key={s} value={s}>{s === 'raw' ? t('core.bh_pending') : s}</option>)}
        </select>
      </div>
      <div className="kd-list" id="capture-list">
        {content.status === 'loading' && <div className="kd-state"><Spinner /> {t('core.bh_arranging')}</div>}
        {content.status === 'error' && <div className="kd-state kd-state--bad">{t('core.bh_unavailable')}</div>}
        {content.status === 'ready' && shown.length === 0 && <div className="kd-state">{content.captures.length === 0 ? t('core.bh_none') : t('core.bh_none_match')}</div>}
        {shown.map((c) => <CaptureCard key={c.filePath} c={c} />)}
      </div>
      {panel && <div className="kd-overlay kd-overlay--in kd-overlay--dim"><CapturePanel onClose={() => setPanel(false)} /></div>}
    </div>
  );
}
