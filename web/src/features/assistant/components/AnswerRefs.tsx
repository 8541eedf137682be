// Crystal and note links inside an answer: after a short rest of the pointer a card
// shows the start of the linked file (or says it is private, or missing); a click
// opens the file in the editor. The card lives on the page's body: a message skips
// layout while off screen, which would clip anything placed inside it.
import { vaultRoot } from '../../../base/paths';
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import { answerRefHover, HOVER_DELAY_MS, resolveAnswerRef, type AnswerRefKind, type RefHover } from '../answer/refs';
import { vaultAnswerRefPorts } from '../answer/ref-ports';

interface Shown {
  kind: AnswerRefKind;
  name: string;
  left: number;
  // Below the link when there is room, else above it.
  top?: number;
  bottom?: number;
  hover: RefHover | null;
}

const refOf = (target: EventTarget | null) => (target instanceof Element ? (target.closest('a[data-ref-name]') as HTMLAnchorElement | null) : null);

export function useAnswerRefs() {
  const vault = useAppStore((s) => s.vaultPath);
  const openFile = useAppStore((s) => s.openFile);
  const [shown, setShown] = useState<Shown | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const current = useRef<HTMLAnchorElement | null>(null);
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);

  const onMouseOver = (e: MouseEvent) => {
    const a = refOf(e.target);
    if (!a || a === current.current || !vault) return;
    current.current = a;
    cancel();
    const name = a.dataset.refName ?? '';
    const kind = (a.dataset.refKind === 'crystal' ? 'crystal' : 'note') as AnswerRefKind;
    timer.current = setTimeout(() => {
      const r = a.getBoundingClientRect();
      const left = Math.max(8, Math.min(r.left, window.innerWidth - 340));
      const place = window.innerHeight - r.bottom > 280 ? { kind, name, left, top: r.bottom + 6 } : { kind, name, left, bottom: window.innerHeight - r.top + 6 };
      setShown({ ...place, hover: null });
      void answerRefHover(name, vaultAnswerRefPorts(vault)).then(
        (hover) => current.current === a && setShown({ ...place, hover }),
        () => current.current === a && setShown({ ...place, hover: { state: 'missing' } }),
      );
    }, HOVER_DELAY_MS);
  };
  const onMouseOut = (e: MouseEvent) => {
    const a = refOf(e.target);
    if (!a || (e.relatedTarget instanceof Node && a.contains(e.relatedTarget))) return;
    current.current = null;
    cancel();
    setShown(null);
  };
  // True when the click was on one of these links.
  const onClick = (target: HTMLElement): boolean => {
    const a = refOf(target);
    if (!a) return false;
    if (vault) {
      const root = vaultRoot(vault);
      void resolveAnswerRef(a.dataset.refName ?? '', vaultAnswerRefPorts(root)).then((r) => {
        if (r.state === 'found') openFile(`${root}/${r.path}`);
        else a.classList.add('answer-ref--missing');
      });
    }
    return true;
  };
  return { onMouseOver, onMouseOut, onClick, card: shown && createPortal(<AnswerRefCard shown={shown} />, document.body) };
}

function AnswerRefCard({ shown }: { shown: Shown }) {
  const t = useT();
  const h = shown.hover;
  return (
    <div className={`answer-ref-card answer-ref-card--${shown.kind}`} role="tooltip" style={{ left: shown.left, top: shown.top, bottom: shown.bottom }}>
      <div className="answer-ref-card__head">
        <span className="answer-ref-card__mark">{shown.kind === 'crystal' ? '⬡' : '◦'}</span>
        <span className="answer-ref-card__name">{shown.name}</span>
      </div>
      {h && h.state !== 'missing' && <div className="answer-ref-card__path">{h.path}</div>}
      <div className={`answer-ref-card__body${h?.state === 'text' ? '' : ' answer-ref-card__body--note'}`}>
        {!h
          ? t('chat.ref_looking')
          : h.state === 'text'
            ? h.text
            : h.state === 'private'
              ? t('chat.ref_private')
              : h.state === 'empty'
                ? t('chat.ref_empty')
                : t('chat.ref_missing')}
      </div>
    </div>
  );
}
