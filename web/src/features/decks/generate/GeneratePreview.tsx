// The live preview of a generation: one card per requested slide filling in as the
// director, copy and visual agents work, each generated design through the quality
// gates (repaired or dropped to its native layout), the director's log, and
// "Start Editing" once the deck is ready.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../../base/async';
import { getCurrentLocale, t as tr, useT } from '../../../platform/i18n';
import { engine, useAppStore } from '../../../workbench';
import { SlideRenderer } from '../components/SlideRenderer';
import { parsePresentation, type Presentation, type Slide } from '../format/deck';
import { _replaceSlideImage } from '../format/edits';
import { mergeSidecar } from '../format/sidecar';
import { _downloadImageToLocal } from '../folder/files';
import { closePartialHtml } from '../render/slide-html';
import { themeTokenSet } from '../render/themes';
import { usePrismStore, type GenerateSlot } from '../state';
import { measureOverflow } from './measure';
import { gateAndRepairSlide, repairEventId, type GateOutcome } from './repair';
import { fetchPrismAux, renderPrismPageAsync, type PrismFrame } from './task-service';
import { buildTaskParams, cancelWizardGeneration, currentWizardTaskId, startWizardGeneration } from './wizard';

const AGENTS = new Set(['director', 'copy', 'visual', 'user']);

interface LogLine {
  agent: string;
  text: string;
  // The quality gates' own lines, which stay in their own wording.
  gate?: boolean;
}

// The shown deck: a slide with accepted HTML is generative with it; else partial HTML
// shows closed off as a streaming preview; else a slide headed for a generated design
// shows the "being generated" placeholder.
export function mergeGenerativePreview(p: Presentation, renderPaths: Map<number, string>, accepted: Map<number, string>, partial: Map<number, string>): Presentation {
  const slides = p.slides.map((s): Slide => {
    const n = s.index + 1;
    const html = accepted.get(n);
    if (html) return { ...s, renderPath: 'generative', generativeHtml: html, isStreamingPreview: false };
    const part = partial.get(n);
    if (part) return { ...s, renderPath: 'generative', generativeHtml: closePartialHtml(part), isStreamingPreview: true };
    if (renderPaths.get(n) === 'generative' && !s.generativeHtml) return { ...s, renderPath: 'generative', generativeHtml: '', isStreamingPreview: true };
    return s;
  });
  return { ...p, slides };
}

// The slots with the titles of the deck text's slides; the same list when none changed.
export function slotsWithTitles(slots: GenerateSlot[], text: string): GenerateSlot[] {
  const slides = parsePresentation(text).slides;
  let changed = false;
  const next = slots.map((x) => {
    const title = slides[x.index]?.title;
    if (title === undefined || title === x.title) return x;
    changed = true;
    return { ...x, title };
  });
  return changed ? next : slots;
}

function SlotCard({ slot, slide, theme }: { slot: GenerateSlot; slide: Slide | undefined; theme: string }) {
  const t = useT();
  return (
    <div className={`prism-slot prism-slot--${slot.status}`} data-slot={slot.index} data-status={slot.status} data-title={slot.title ?? ''}>
      <span className="prism-slot__no">{slot.index + 1}</span>
      {slot.status === 'generating_image' && <span className="prism-slot__spin spinner" aria-label={t('prism.studio.gen_image')} />}
      {slide ? (
        <SlideRenderer slide={slide} themeId={theme} className="prism-slot__slide" />
      ) : (
        <div className="prism-slot__state">{slot.status === 'waiting' ? t('prism.studio.slot_waiting') : t('prism.studio.slot_writing')}</div>
      )}
    </div>
  );
}

export function GeneratePreview() {
  const t = useT();
  const config = usePrismStore((s) => s.generateConfig);
  const slots = usePrismStore((s) => s.generateSlots);
  const text = usePrismStore((s) => s.scriptContent);
  const sidecar = usePrismStore((s) => s.renderSidecar);
  const processing = usePrismStore((s) => s.isAIProcessing);
  const directorMessages = usePrismStore((s) => s.directorMessages);
  const [log, setLog] = useState<LogLine[]>([]);
  const [ready, setReady] = useState(false);
  const [saving, setSaving] = useState<null | { done: number; total: number }>(null);
  const [open, setOpen] = useState(true);
  const [confirm, setConfirm] = useState(false);
  const [renderPaths, setRenderPaths] = useState(new Map<number, string>());
  const [accepted, setAccepted] = useState(new Map<number, string>());
  const [partial, setPartial] = useState(new Map<number, string>());
  const outcomes = useRef(new Map<number, GateOutcome>());
  const intents = useRef(new Map<number, PrismFrame>());
  const urls = useRef<string[]>([]);
  const closed = useRef(false);
  const gateQueue = useRef<Promise<void>>(Promise.resolve());
  const logRef = useRef<HTMLDivElement>(null);
  const add = (agent: string, line: string, gate = false) => setLog((l) => [...l, { agent, text: line, gate }]);

  useEffect(() => {
    if (!config) return;
    closed.current = false;
    const access = engine('credentials').cloudAccess();
    const vault = useAppStore.getState().vaultPath ?? '';
    const locale = getCurrentLocale() || 'en';
    const tokens = themeTokenSet(config.theme);
    add('director', tr('prism.generating_sse_connecting'));
    const body = buildTaskParams(config, locale);
    // Designs are fetched and gated one after another in the order they arrive; the
    // assembly waits for the queue, so every outcome counts.
    const gate = (n: number, fetchHtml: () => Promise<string | null>) => {
      gateQueue.current = gateQueue.current.then(async () => {
        if (closed.current) return;
        const html = await fetchHtml();
        if (html === null || closed.current) return;
        const slide = parsePresentation(usePrismStore.getState().scriptContent).slides[n - 1];
        const intent = intents.current.get(n);
        const taskId = currentWizardTaskId();
        const regenerate = taskId
          ? async (errors: unknown[], round: number) =>
              renderPrismPageAsync(access, {
                deck_task_id: taskId,
                page_intent: { index: n, layout_skill: intent?.layout_skill ?? '', slide_type: intent?.slide_type ?? '', copy_title: slide?.title ?? '', copy_body: slide?.bodyMarkdown ?? '', copy_md: slide?.rawMarkdown ?? '' },
                theme: config.theme,
                output_language: config.lang,
                fix_feedback: errors,
                repair_event_id: repairEventId(taskId, n, round),
              })
          : undefined;
        const outcome = await gateAndRepairSlide({
          html,
          tokens,
          intent: { index: n, title: slide?.title ?? '', layout: String(intent?.layout_skill ?? slide?.layout ?? ''), key_points: [], image_direction: null, image_count: 0, data_source: '', render_path: String(intent?.render_path ?? 'generative') },
          page: n,
          regenerate: regenerate as never,
          gateOptions: { measureOverflow },
        });
        if (closed.current) return;
        outcomes.current.set(n, outcome);
        for (const m of outcome.messages) add('director', `⚠️ ${m}`, true);
        if (outcome.accepted && outcome.html) setAccepted((a) => new Map(a).set(n, outcome.html!));
        else {
          // A design that did not pass leaves the slide on its native layout.
          setPartial((p) => { const q = new Map(p); q.delete(n); return q; });
          setRenderPaths((m) => { const q = new Map(m); q.delete(n); return q; });
        }
      });
    };
    const onFrame = (f: PrismFrame) => {
      const type = String(f.type);
      const st = usePrismStore.getState();
      if (type === 'status') {
        const agent = String(f.agent || 'director');
        add(agent, String(f.message ?? ''));
        if (agent === 'copy') st.setGenerateSlots((s) => s.map((x) => (x.status === 'waiting' ? { ...x, status: 'writing' } : x)));
      } else if (type === 'content' && typeof f.md === 'string') {
        st.setScriptContent(f.md);
        const slides = parsePresentation(f.md).slides;
        st.setGenerateSlots((s) =>
          s.map((x) => {
            const sl = slides[x.index];
            if (!sl || x.status === 'complete') return sl ? { ...x, title: sl.title } : x;
            const img = (!!sl.image || !!sl.imagePrompt) && config.imageStyle !== 'none';
            return { ...x, title: sl.title, hasImage: img, status: img ? 'generating_image' : 'complete' };
          }),
        );
      } else if (type === 'image_ready') {
        const n = Number(f.slide_index);
        void fetchPrismAux(access, currentWizardTaskId() ?? '', String(f.aux_name), true)
          .then(({ bytes, contentType }) => {
            const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: contentType || 'image/png' }));
            urls.current.push(url);
            return url;
          })
          .catch(() => '')
          .then((url) => {
            if (closed.current) return;
            usePrismStore.getState().setGenerateSlots((s) => s.map((x) => (x.index === n - 1 ? { ...x, status: 'complete', imageUrl: url, imagePrompt: String(f.prompt ?? '') } : x)));
            add('visual', tr('prism.studio.log_image_ready', { n }));
          });
      } else if (type === 'intent_ready') {
        const n = Number(f.slide_index);
        intents.current.set(n, f);
        setRenderPaths((m) => new Map(m).set(n, String(f.render_path ?? 'generative')));
      } else if (type === 'html_progress') {
        const n = Number(f.slide_index);
        if (typeof f.html === 'string') setPartial((m) => new Map(m).set(n, f.html as string));
      } else if (type === 'html_ready') {
        const n = Number(f.slide_index);
        gate(n, () =>
          fetchPrismAux(access, currentWizardTaskId() ?? '', String(f.aux_name), true).then(
            ({ bytes }) => {
              const html = new TextDecoder().decode(bytes);
              if (closed.current) return null;
              setPartial((m) => new Map(m).set(n, html));
              add('director', tr('prism.studio.log_html_ready', { n }));
              return html;
            },
            (e) => {
              add('director', tr('prism.studio.log_slide_error', { n, err: errorText(e) }));
              return null;
            },
          ),
        );
      } else if (type === 'progress') {
        if (f.message) add('visual', String(f.message));
      } else if (type === 'done') {
        setReady(true);
        add('director', tr('prism.studio.log_done', { summary: f.summary || tr('prism.studio.gen_complete') }));
      }
    };
    void startWizardGeneration(config, { apiKey: access.apiKey, serverUrl: access.serverUrl, vaultPath: vault, deckId: `wizard_${Date.now()}`, body, locale }, {
      onFrame,
      getGateOutcomes: () => gateQueue.current.then(() => outcomes.current),
      onAssembled: () => {
        void gateQueue.current.then(() => {
          if (closed.current) return;
          const slides = parsePresentation(usePrismStore.getState().scriptContent).slides;
          // The deck has the slides it has: cards past its end go.
          usePrismStore.getState().setGenerateSlots((s) => s.filter((x) => slides.length === 0 || x.index < slides.length).map((x) => ({ ...x, status: 'complete', title: slides[x.index]?.title ?? x.title })));
          setReady(true);
          add('director', tr('prism.studio.log_complete'));
        });
      },
      onError: (e) => add('director', tr('prism.studio.log_connection_error', { err: e.message })),
      onCancelled: () => add('director', tr('prism.studio.log_cancelled')),
    });
    return () => {
      closed.current = true;
      for (const u of urls.current) URL.revokeObjectURL(u);
      urls.current = [];
    };
  }, [config]);

  // The gates wait for the assembly: an outcome that comes later is kept out of it.
  useEffect(() => {
    if (slots.length > 0 && slots.every((s) => s.status === 'complete')) setReady(true);
  }, [slots]);

  // A later change of the deck text (the director refining) renames the slots.
  useEffect(() => {
    const st = usePrismStore.getState();
    if (st.generateSlots.length > 0) st.setGenerateSlots((s) => slotsWithTitles(s, text));
  }, [text]);

  // Director messages (a refine during the preview) join the log.
  const seen = useRef(0);
  useEffect(() => {
    const fresh = directorMessages.slice(seen.current);
    seen.current = directorMessages.length;
    for (const m of fresh) add(m.role === 'user' ? 'user' : 'director', m.content);
  }, [directorMessages]);

  useEffect(() => {
    if (open) logRef.current?.scrollTo({ top: logRef.current.scrollHeight });
  }, [log, open]);

  const shown = useMemo(() => {
    const p = mergeSidecar(parsePresentation(text), sidecar);
    const merged = mergeGenerativePreview(p, renderPaths, accepted, partial);
    // Images that arrived through the task show from their object URLs meanwhile.
    const withImages = merged.slides.map((sl) => {
      const url = slots[sl.index]?.imageUrl;
      return url ? { ...sl, image: url } : sl;
    });
    return { ...merged, slides: withImages };
  }, [text, sidecar, renderPaths, accepted, partial, slots]);

  if (!config) return null;
  const theme = String(shown.frontmatter.theme || config.theme);
  const label = config.description || (config.mode === 'paste_text' ? t('prism.studio.from_pasted') : t('prism.studio.from_notes'));
  const state = processing ? t('prism.studio.state_refining') : ready ? t('prism.studio.state_ready') : t('prism.studio.state_generating');

  const startEditing = async () => {
    const st = usePrismStore.getState();
    const vault = useAppStore.getState().vaultPath;
    const remote = st.generateSlots.filter((s) => s.imageUrl && /^https?:\/\//i.test(s.imageUrl));
    let deckText = st.scriptContent;
    if (remote.length && vault) {
      setSaving({ done: 0, total: remote.length });
      const deckId = [...(config.description || 'untitled')].slice(0, 40).join('') || `deck_${Date.now()}`;
      let done = 0;
      for (const s of remote) {
        const path = await _downloadImageToLocal(s.imageUrl!, s.index, vault, deckId, 'ai', s.imagePrompt ?? null).catch(() => null);
        if (path) deckText = _replaceSlideImage(deckText, s.index, path);
        setSaving({ done: ++done, total: remote.length });
      }
    }
    const now = usePrismStore.getState();
    if (deckText !== now.scriptContent) now.setScriptContent(deckText);
    usePrismStore.setState({ view: 'editor', editorState: 'full-editor', generateSlots: [], generateConfig: null });
  };

  const cancel = () => {
    cancelWizardGeneration();
    usePrismStore.getState().cancelGenerating();
  };

  return (
    <div className="fullpanel prism-gen" id="prism-panel" data-view="generating">
      <header className="fullpanel__bar">
        <div className="fullpanel__title">PRISM</div>
        <div className="prism-deckbar" id="prism-gen-state">
          <span className={`prism-gen__dot${ready ? ' prism-gen__dot--ready' : ''}`} />
          <span className="prism-deckbar__title">{t('prism.studio.gen_state', { state, label })}</span>
        </div>
        <div className="prism-editor__barActions">
          <button className="prism-btn" id="prism-gen-cancel" onClick={() => (slots.some((s) => s.status !== 'waiting') ? setConfirm(true) : cancel())}>{t('prism.studio.cancel')}</button>
          <button className="prism-btn prism-btn--accent" id="prism-start-editing" disabled={!ready || !!saving} onClick={() => void startEditing()}>
            {saving ? t('prism.studio.saving_images', { done: saving.done, total: saving.total }) : t('prism.studio.start_editing')}
          </button>
        </div>
      </header>
      <div className="prism-gen__body">
        <div className="prism-gen__grid" id="prism-gen-grid">
          {slots.map((slot) => (
            <SlotCard key={slot.index} slot={slot} slide={shown.slides[slot.index]} theme={theme} />
          ))}
        </div>
      </div>
      <section className="prism-gen__log" id="prism-gen-log">
        <button className="prism-gen__logHead" onClick={() => setOpen(!open)}>
          <span>{t('prism.studio.director_log')}</span>
          <span>{open ? '▾' : '▸'} {log.length}</span>
        </button>
        {open && (
          <div className="prism-gen__lines" ref={logRef}>
            {log.map((l, i) => (
              <div key={i} className={`prism-line prism-line--${l.agent}${l.text.includes('✅') ? ' prism-line--ok' : ''}${l.text.includes('❌') ? ' prism-line--bad' : ''}${l.gate ? ' prism-line--gate' : ''}`}>
                [{AGENTS.has(l.agent) ? t(`prism.studio.agent_${l.agent}`) : l.agent}] {l.text}
              </div>
            ))}
          </div>
        )}
      </section>
      {confirm && (
        <div className="prism-modal">
          <div className="prism-dialog" role="dialog" aria-label={t('prism.studio.cancel_title')} id="prism-cancel-dialog">
            <h2>{t('prism.studio.cancel_title')}</h2>
            <p>{t('prism.studio.cancel_body')}</p>
            <footer className="prism-dialog__foot">
              <button className="prism-btn" onClick={() => setConfirm(false)}>{t('prism.studio.keep_generating')}</button>
              <button className="prism-btn prism-btn--danger" id="prism-cancel-confirm" onClick={cancel}>{t('prism.studio.cancel')}</button>
            </footer>
          </div>
        </div>
      )}
    </div>
  );
}

