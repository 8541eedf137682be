// A decision the answer waits on: each option with what it leads to; once chosen the
// card keeps the choice and nothing else can be picked.
import { useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import type { DecisionState } from '../records/decision';
import { chooseContinuityOption } from '../chat-panel/continuity';

export function DecisionCard({ messageId, state }: { messageId: string; state: DecisionState }) {
  const t = useT();
  const [error, setError] = useState<string | null>(null);
  const chosen = state.selection?.option_id ?? null;
  const label = state.request.options.find((o) => o.id === chosen)?.title ?? '';
  const pick = (id: string) => {
    setError(null);
    void chooseContinuityOption(messageId, id).catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };
  return (
    <div className={`decision-card${chosen ? ' decision-card--settled' : ''}`} data-decision-kind={state.request.kind}>
      <div className="decision-card__head">
        <Icon name={chosen ? 'check' : 'alert'} />
        <span>{chosen ? t('chat.decision_chosen', { label }) : t('chat.decision_head')}</span>
      </div>
      <div className="decision-card__options">
        {state.request.options.map((o) => (
          <button
            key={o.id}
            type="button"
            data-option={o.id}
            className={`decision-option${o.recommended ? ' decision-option--recommended' : ''}${o.id === chosen ? ' decision-option--chosen' : ''}`}
            disabled={chosen !== null || !o.available}
            onClick={() => pick(o.id)}
          >
            <span className="decision-option__title">
              {o.title}
              {o.recommended && <span className="decision-option__badge">{t('chat.decision_recommended')}</span>}
              {!o.available && <span className="decision-option__badge">{t('chat.decision_unavailable')}</span>}
            </span>
            <span className="decision-option__consequence">{o.available ? o.consequence : o.unavailable_reason}</span>
          </button>
        ))}
      </div>
      {!chosen && <div className="decision-card__foot">{error ?? t('chat.decision_foot')}</div>}
    </div>
  );
}
