// The AI tab: the director chat of the open deck ("Command the projection…"), with
// quick actions, "@" notes, attachments, Crystal memory, the modified slides before
// and after, and undo and redo of each modification.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { compareByLocale, t as tr, useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { buildVaultManifest, useAppStore } from '../../../workbench';
import { SlideRenderer } from '../components/SlideRenderer';
import type { DirectorMessage } from '../folder/files';
import { usePrismStore } from '../state';
import { clearUndoMarks, isUndone, mentionableNotes, mentionAt, quickPrompt, readAttachment, redoModification, sendDirectorCommand, undoModification } from './director';

// Undo marks change outside the store; the panel draws again when they do.
let marks = 0;
const markListeners = new Set<() => void>();
const bump = () => {
  marks++;
  markListeners.forEach((l) => l());
};

function agentOf(m: DirectorMessage): { sender: string; agent: string | null; text: string } {
  if (m.role === 'user') return { sender: tr('prism.studio.you'), agent: null, text: m.content };
  if (m.role === 'system') return { sender: tr('prism.studio.system'), agent: null, text: m.content };
  const a = /^\[([^\]]+)\] /.exec(m.content);
  return a ? { sender: a[1], agent: a[1], text: m.content.slice(a[0].length) } : { sender: 'Vized', agent: null, text: m.content };
}

function Message({ m }: { m: DirectorMessage }) {
  const t = useT();
  useSyncExternalStore((l) => (markListeners.add(l), () => markListeners.delete(l)), () => marks);
  const theme = usePrismStore((s) => s.render.theme);
  // Only a message that shows slides before and after reads the deck's slides (the others
  // are not drawn again on every change of the deck text).
  const diffs = !!(m.canUndo && m.slidesChanged && m.slidesChanged.length > 0);
  const current = usePrismStore((s) => (diffs ? s.presentation?.slides : undefined));
  const { sender, agent, text } = agentOf(m);
  const tone = m.content.includes('✅') ? ' prism-msg--ok' : m.content.includes('❌') ? ' prism-msg--bad' : '';
  const undone = isUndone(m.id);
  return (
    <div className={`prism-msg prism-msg--${m.role}${tone}`} data-id={m.id}>
      <div className="prism-msg__who">
        <span className={agent ? `prism-msg__agent--${agent}` : ''}>{sender}</span>
        {m.canUndo && (
          <button
            className="link-btn"
            data-action={undone ? 'redo' : 'undo'}
            onClick={() => {
              if (undone) redoModification(m.id);
              else undoModification(m.id);
              bump();
            }}
          >
            {undone ? t('prism.studio.redo') : t('prism.studio.undo')}
          </button>
        )}
      </div>
      <div>{text}</div>
      {m.canUndo && m.slidesChanged && m.slidesChanged.length > 0 && (
        <div className="prism-diffs">
          {m.slidesChanged.map((n, i) => {
            const before = m.beforeSlides?.[i];
            const after = current?.[n - 1] ?? m.afterSlides?.[i];
            return (
              <div key={n} className="prism-diff" data-slide={n}>
                <div>
                  <div className="prism-diff__label">{t('prism.studio.before_n', { n })}</div>
                  <div className="prism-diff__side">{before ? <SlideRenderer slide={before} themeId={theme} style={{ width: '100%', height: '100%' }} /> : '—'}</div>
                </div>
                <div>
                  <div className="prism-diff__label">{t('prism.studio.after_n', { n })}</div>
                  <div className="prism-diff__side">{after ? <SlideRenderer slide={after} themeId={theme} style={{ width: '100%', height: '100%' }} /> : '—'}</div>
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

function NoteList({ filter, onPick, onClose }: { filter: string; onPick(n: { path: string; name: string }): void; onClose(): void }) {
  const t = useT();
  const [all, setAll] = useState<string[] | null>(null);
  useEffect(() => {
    const vault = useAppStore.getState().vaultPath;
    if (!vault) return setAll([]);
    void buildVaultManifest(vault).then((m) => setAll(m.filter((e) => !e.isDir).map((e) => e.path)), () => setAll([]));
  }, []);
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', k);
    return () => window.removeEventListener('keydown', k);
  }, [onClose]);
  const vault = useAppStore.getState().vaultPath ?? '';
  const notes = all ? mentionableNotes(vault, all, filter, compareByLocale) : [];
  return (
    <div className="prism-mention" id="prism-mention">
      <div className="prism-menu__title">{t('prism.studio.add_context')}</div>
      {all && notes.length === 0 && <div className="prism-hint">{t('prism.studio.no_matching_notes')}</div>}
      {notes.map((n) => (
        <button key={n.path} className="prism-menu__item" data-note={n.name} onMouseDown={(e) => e.preventDefault()} onClick={() => onPick(n)}>
          <span>{n.name}</span>
        </button>
      ))}
    </div>
  );
}

export function DirectorPanel() {
  const t = useT();
  const messages = usePrismStore((s) => s.directorMessages);
  const input = usePrismStore((s) => s.directorInputText);
  const busy = usePrismStore((s) => s.isAIProcessing);
  const progress = usePrismStore((s) => s.aiProgress);
  const status = usePrismStore((s) => s.aiStatusMessage);
  const notes = usePrismStore((s) => s.directorReferencedNotes);
  const files = usePrismStore((s) => s.directorAttachedFiles);
  const crystal = usePrismStore((s) => s.directorCrystalEnabled);
  const [mention, setMention] = useState<null | { start: number; query: string; button?: boolean }>(null);
  const [warn, setWarn] = useState('');
  const box = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => () => clearUndoMarks(), []);
  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight });
  }, [messages.length]);
  // The media drawer's image requests are sent as commands.
  useEffect(() => {
    const onImage = (e: Event) => {
      const d = (e as CustomEvent<{ message?: string }>).detail;
      if (d?.message) void sendDirectorCommand(d.message, 'image');
    };
    window.addEventListener('prism:ai-image-request', onImage);
    return () => window.removeEventListener('prism:ai-image-request', onImage);
  }, []);
  const st = usePrismStore.getState;
  const send = () => {
    const text = st().directorInputText;
    if (!text.trim() || busy) return;
    setMention(null);
    void sendDirectorCommand(text);
  };
  const quick = (action: 'improve' | 'translate' | 'image') => {
    const s = st();
    const slide = s.presentation?.slides[s.currentSlideIndex];
    s.setDirectorInputText(quickPrompt(action, s.currentSlideIndex + 1, slide?.title ?? '', s.deckLang));
    box.current?.focus();
  };
  const pickNote = (n: { path: string; name: string }) => {
    const s = st();
    s.addDirectorReferencedNote(n);
    const last = n.name.split('/').pop() ?? n.name;
    if (mention && !mention.button) {
      const text = s.directorInputText;
      const end = mention.start + 1 + mention.query.length;
      s.setDirectorInputText(`${text.slice(0, mention.start)}@${last} ${text.slice(end)}`);
    }
    setMention(null);
    box.current?.focus();
  };
  const attach = async () => {
    try {
      const picked = await plugins.dialog.open({ title: t('prism.studio.all_supported'), multiple: true });
      const paths = typeof picked === 'string' ? [picked] : Array.isArray(picked) ? picked : [];
      for (const p of paths) {
        try {
          st().addDirectorAttachedFile(await readAttachment(p));
        } catch (e) {
          setWarn(e instanceof Error ? e.message : String(e));
        }
      }
    } catch (e) {
      console.warn('[Vized] File pick failed:', e);
    }
  };
  return (
    <div className="prism-director" id="prism-director">
      <div className="prism-director__msgs" ref={list} id="prism-director-messages">
        {messages.length === 0 && <div className="prism-hint">{t('prism.studio.director_hint')}</div>}
        {messages.map((m) => <Message key={m.id} m={m} />)}
      </div>
      <footer className="prism-director__foot">
        {busy && (
          <div>
            <div className="prism-progress"><i style={{ width: `${Math.max(4, progress)}%` }} /></div>
            <div className="prism-hint" id="prism-director-status">{status || t('prism.studio.processing')}</div>
          </div>
        )}
        <div className="prism-director__quick">
          <button className="prism-chip" disabled={busy} onClick={() => quick('improve')}>{t('prism.studio.quick_improve')}</button>
          <button className="prism-chip" disabled={busy} onClick={() => quick('translate')}>{t('prism.studio.quick_translate')}</button>
          <button className="prism-chip" disabled={busy} onClick={() => quick('image')}>{t('prism.studio.quick_image')}</button>
          <label className="prism-chip" title={t('prism.studio.crystal_memory')}>
            <input type="checkbox" checked={crystal} onChange={(e) => st().setDirectorCrystalEnabled(e.target.checked)} /> {t('prism.studio.crystal')}
          </label>
        </div>
        {(notes.length > 0 || files.length > 0) && (
          <div className="prism-director__chips" id="prism-director-chips">
            {notes.map((n) => <button key={n.path} className="prism-chip prism-chip--on" title={t('prism.studio.remove')} onClick={() => st().removeDirectorReferencedNote(n.path)}>@{n.name.split('/').pop()} ×</button>)}
            {files.map((f) => <button key={f.path} className="prism-chip" title={t('prism.studio.remove')} onClick={() => st().removeDirectorAttachedFile(f.path)}>📎 {f.name} ×</button>)}
          </div>
        )}
        {warn && <div className="prism-warn" onClick={() => setWarn('')}>{warn}</div>}
        {mention && <NoteList filter={mention.query} onPick={pickNote} onClose={() => setMention(null)} />}
        <textarea
          ref={box}
          className="prism-input prism-director__input"
          id="prism-director-input"
          placeholder={t('prism.studio.director_placeholder')}
          value={input}
          disabled={busy}
          onChange={(e) => {
            st().setDirectorInputText(e.target.value);
            const m = mentionAt(e.target.value, e.target.selectionStart ?? e.target.value.length);
            setMention(m);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <div className="prism-row">
          <button className="prism-btn" onClick={() => setMention({ start: -1, query: '', button: true })} disabled={busy}>{t('prism.studio.at_note')}</button>
          <button className="prism-btn" onClick={() => void attach()} disabled={busy}>{t('prism.studio.attach')}</button>
          <button className="prism-btn prism-btn--accent" id="prism-director-send" style={{ marginLeft: 'auto' }} disabled={busy || !input.trim()} onClick={send}>{t('prism.studio.send')}</button>
        </div>
      </footer>
    </div>
  );
}
