// Zurerar's panel over the editor: the minibar at a selection, the expanded panel
// with a free instruction and the actions by category, the waiting glyph, and the
// result (typed in as a preview) with Insert Below, Accept, Regenerate and Discard.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { EditorSelection } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';
import { useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { LANGUAGES, SYNAPSE_ACTIONS, insertBelowAt, previewText, type Category, type SynapseAction } from './logic';
import { useZurerarStore } from './store';
import '../knowledge.css';

const CATEGORY_KEYS: Record<Category, string> = { forge: 'synapse_float.cat_forge', analyze: 'synapse_float.cat_analyze', create: 'synapse_float.cat_create' };

// Types `text` into the view at `at`, 2 characters every 16 ms, keeping the cursor
// after what was typed and in view.
function typeInto(view: EditorView, at: number, text: string, done: () => void): () => void {
  let i = 0;
  let pos = at;
  const timer = setInterval(() => {
    const chunk = text.slice(i, i + 2);
    if (!chunk || !view.dom.isConnected) {
      clearInterval(timer);
      done();
      return;
    }
    view.dispatch({ changes: { from: pos, insert: chunk }, selection: EditorSelection.cursor(pos + chunk.length), scrollIntoView: true, userEvent: 'input' });
    pos += chunk.length;
    i += 2;
  }, 16);
  return () => clearInterval(timer);
}

function usePreview(result: string): string {
  const [shown, setShown] = useState('');
  useEffect(() => {
    const full = previewText(result);
    let n = 0;
    setShown('');
    const timer = setInterval(() => {
      n += 3;
      setShown(full.slice(0, n));
      if (n >= full.length) clearInterval(timer);
    }, 12);
    return () => clearInterval(timer);
  }, [result]);
  return shown;
}

function place(view: EditorView, height: number): { top: number; left: number } {
  const sel = view.state.selection.main;
  const c = view.coordsAtPos(sel.from) ?? view.coordsAtPos(sel.head);
  const w = window.innerWidth;
  const h = window.innerHeight;
  const width = 380;
  const top = c ? c.top - height - 8 : h * 0.3;
  const left = c ? c.left : (w - width) / 2;
  return { top: Math.max(8, Math.min(h - height - 8, top)), left: Math.max(8, Math.min(w - width - 8, left)) };
}

export function ZurerarPanel() {
  const t = useT();
  const s = useZurerarStore();
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);
  const [langs, setLangs] = useState(false);
  const [copied, setCopied] = useState(false);
  const preview = usePreview(s.face === 'result' ? s.result : '');
  const typing = useRef<(() => void) | null>(null);
  useLayoutEffect(() => {
    if (s.face === 'idle' || !s.view || !ref.current) return;
    setPos(place(s.view, ref.current.offsetHeight));
  }, [s.face, s.view, s.result, langs]);
  useEffect(() => {
    if (s.face === 'idle') return;
    const outside = (e: MouseEvent) => {
      // a click inside a modal surface over the workspace (the Vorir workstation) leaves the panel alone
      if (e.target instanceof Element && e.target.closest('[aria-modal="true"]')) return;
      if (ref.current && !ref.current.contains(e.target as Node) && useZurerarStore.getState().face !== 'forging') useZurerarStore.getState().close();
    };
    window.addEventListener('mousedown', outside);
    return () => window.removeEventListener('mousedown', outside);
  }, [s.face]);
  useEffect(() => () => typing.current?.(), []);
  if (s.face === 'idle' || !s.view) return null;
  const view = s.view;
  const act = (a: SynapseAction, lang?: string) => { setLangs(false); void s.run(a, lang); };
  const sourceEnd = () => (s.snapshot && !s.snapshot.wholeNote ? s.snapshot.to : s.wholeNote ? view.state.doc.length : view.state.selection.main.to);
  const insertBelow = () => {
    if (!s.checkSource()) return useZurerarStore.setState({ face: 'error', error: t('synapse_float.error_source_changed') });
    const { at, prefix } = insertBelowAt(view.state.doc.toString(), sourceEnd());
    const result = s.result;
    s.close(true);
    typing.current = typeInto(view, at, prefix + result, () => { typing.current = null; });
  };
  const accept = () => {
    if (!s.checkSource()) return useZurerarStore.setState({ face: 'error', error: t('synapse_float.error_source_changed') });
    const range = s.wholeNote ? { from: 0, to: view.state.doc.length } : s.snapshot ? { from: s.snapshot.from, to: s.snapshot.to } : view.state.selection.main;
    view.dispatch({ changes: { from: range.from, to: range.to, insert: s.result }, userEvent: 'input' });
    s.close(true);
  };
  const insertLink = () => {
    const { at } = insertBelowAt(view.state.doc.toString(), view.state.selection.main.to);
    view.dispatch({ changes: { from: at, insert: `\n\n[${t('synapse_float.gamma_link_label')}](${s.gammaUrl})\n` }, userEvent: 'input' });
    s.close(true);
  };
  return (
    <div ref={ref} className={`kd-zr kd-zr--${s.face}`} id="zurerar" data-face={s.face} style={pos ? { top: pos.top, left: pos.left } : { visibility: 'hidden' }} role="dialog">
      {s.face === 'minibar' && (
        <div className="kd-zr__mini">
          <button className="kd-zr__glyph" onClick={() => s.expand()} title={t('synapse_float.expand_panel')}>◆</button>
          <button className="kd-zr__btn" onClick={() => act('refine')} data-action="refine">{t('synapse_float.action_refine')}</button>
          <button className="kd-zr__btn" onClick={() => act('expand')} data-action="expand">{t('synapse_float.action_expand')}</button>
          <button className="kd-zr__btn" onClick={() => setLangs(!langs)} data-action="translate">{t('synapse_float.action_translate')}</button>
          <button className="kd-zr__btn" onClick={() => s.expand()}>{t('synapse_float.more')}</button>
        </div>
      )}
      {s.face === 'expanded' && (
        <div className="kd-zr__panel">
          <input className="input" id="zurerar-input" autoFocus placeholder={t('synapse_float.input_placeholder')} value={s.instruction}
            onChange={(e) => s.setInstruction(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) { e.preventDefault(); void s.runInstruction(s.instruction); } if (e.key === 'Escape') s.close(); }} />
          {(['forge', 'analyze', 'create'] as Category[]).map((c) => (
            <div key={c} className="kd-zr__cat">
              <div className="kd-zr__cat-name">{t(CATEGORY_KEYS[c])}</div>
              <div className="kd-zr__actions">
                {SYNAPSE_ACTIONS.filter((a) => a.category === c).map((a) => (
                  <button key={a.id} className="kd-zr__btn" data-action={a.id} onClick={() => (a.id === 'translate' ? setLangs(!langs) : act(a.id))}>{t(a.labelKey)}</button>
                ))}
              </div>
            </div>
          ))}
        </div>
      )}
      {langs && (s.face === 'minibar' || s.face === 'expanded') && (
        <div className="kd-zr__langs" id="zurerar-langs">
          {LANGUAGES.map(([code, name]) => <button key={code} className="kd-zr__btn" data-lang={code} onClick={() => act('translate', code)}>{name}</button>)}
        </div>
      )}
      {s.face === 'forging' && <div className="kd-zr__forging"><span className="kd-zr__spin">◆</span>{t('synapse_float.forging_text')}</div>}
      {s.face === 'result' && (
        <div className="kd-zr__result">
          <div className="kd-zr__preview" id="zurerar-preview">{preview}</div>
          <div className="kd-actions">
            <button className="btn btn--ghost" onClick={() => s.close(true)}>{t('synapse_float.discard')}</button>
            <button className="btn btn--ghost" onClick={() => void s.regenerate()}>{t('synapse_float.regenerate')}</button>
            <button className="btn btn--ghost" id="zurerar-accept" onClick={accept}>{t('synapse_float.accept')}</button>
            <button className="btn btn--primary" id="zurerar-insert" onClick={insertBelow}>{t('synapse_float.insert_below')}</button>
          </div>
        </div>
      )}
      {s.face === 'gamma_result' && s.gammaUrl && (
        <div className="kd-zr__result">
          <div className="kd-zr__preview kd-zr__link">{s.gammaUrl}</div>
          <div className="kd-actions">
            <button className="btn btn--ghost" onClick={() => void plugins.opener.openUrl(s.gammaUrl!).catch(() => undefined)}>{t('synapse_float.gamma_open')}</button>
            <button className="btn btn--ghost" onClick={() => { void navigator.clipboard?.writeText(s.gammaUrl!).then(() => { setCopied(true); setTimeout(() => setCopied(false), 1500); }).catch(() => undefined); }}>{copied ? t('synapse_float.gamma_copied') : t('synapse_float.gamma_copy')}</button>
            <button className="btn btn--primary" onClick={insertLink}>{t('synapse_float.gamma_insert')}</button>
            <button className="btn btn--ghost" onClick={() => s.close(true)}>{t('common.close')}</button>
          </div>
        </div>
      )}
      {s.face === 'error' && (
        <div className="kd-zr__error" id="zurerar-error">
          <span>⚠ {s.error}</span>
          <button className="link-btn" onClick={() => void s.regenerate()}>{t('synapse_float.retry')}</button>
        </div>
      )}
    </div>
  );
}
