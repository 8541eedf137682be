// The model pill of the composer: the chosen model and effort, and the panel that
// lists the models by vendor with the effort rail.
import { useCallback, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { useDismiss } from '../../../ui';
import { CHAT_MODELS, VENDOR_ORDER, effortLabel, effortRailPercent, effortsFor, findModel, useChatSelectionStore } from '../chat/models';

export function ModelPill() {
  const t = useT();
  const model = useChatSelectionStore((s) => s.model);
  const effort = useChatSelectionStore((s) => s.effort);
  const notice = useChatSelectionStore((s) => s.notice);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(ref, open, close);
  const efforts = effortsFor(model);
  return (
    <div className="model-pill" ref={ref}>
      <button className="model-pill__button" id="chat-model-pill" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span className="model-pill__model">{findModel(model).label}</span>
        <span className="model-pill__effort">{effortLabel(effort)}</span>
      </button>
      {notice && <div className="model-pill__notice">{t('chat.effort_fallback', { effort: effortLabel(notice.effort) })}</div>}
      {open && (
        <div className="model-pill__panel" role="menu">
          {VENDOR_ORDER.map((v) => (
            <div key={v.id} className="model-pill__vendor">
              <div className="model-pill__vendor-name">{v.label}</div>
              {CHAT_MODELS.filter((m) => m.vendor === v.id).map((m) => (
                <button
                  key={m.id}
                  className={`model-pill__row${m.id === model ? ' model-pill__row--on' : ''}`}
                  onClick={() => useChatSelectionStore.getState().chooseModel(m.id)}
                >
                  {m.label}
                </button>
              ))}
            </div>
          ))}
          <div className="model-pill__effort-head">
            {t('chat.effort')} · <strong>{effortLabel(effort)}</strong>
          </div>
          <div className="model-pill__rail">
            {efforts.map((e, i) => (
              <button
                key={e}
                className={`model-pill__tick${e === effort ? ' model-pill__tick--on' : ''}`}
                style={{ left: `${effortRailPercent(i, efforts.length)}%` }}
                title={effortLabel(e)}
                aria-label={effortLabel(e)}
                onClick={() => useChatSelectionStore.getState().chooseEffort(e)}
              />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
