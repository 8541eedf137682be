// The continuity decision of a turn whose conversation no longer fits the model's
// window: the card on the answer, the user's option, and that option kept as the
// conversation's policy ("recent_only" or "atlas") in its long-term index.
import { t } from '../../../platform/i18n';
import {
  contextContinuityDecisionRequest,
  DECISION_SELECTION_SCHEMA,
  selectDecision,
  type ContextContinuityPlan,
  type ContinuityTexts,
  type DecisionState,
} from '../records/decision';
import { continuityChoiceFor, type ContinuityChoice } from '../loop/submitter';
import type { AtlasHandle } from '../context/atlas';
import { atlasStore } from '../history/atlas-port';
import { useChatStore } from './store';

const OPTION_ID = /^(?:recent_only|atlas|switch_model_[a-z0-9.-]{2,48})$/;

export interface ContinuityHost {
  show(state: DecisionState): void;
  persistPolicy(policy: 'recent_only' | 'atlas'): Promise<void>;
}

// The decision card's texts in the interface language.
function continuityTexts(): ContinuityTexts {
  return {
    recentTitle: t('chat.continuity_recent_title'),
    recentConsequence: t('chat.continuity_recent_consequence'),
    recentUnavailable: t('chat.continuity_recent_unavailable'),
    largerTitle: (model) => t('chat.continuity_larger_title', { model }),
    largerConsequence: (provider) => t('chat.continuity_larger_consequence', { provider }),
    atlasTitle: t('chat.continuity_atlas_title'),
    atlasConsequence: t('chat.continuity_atlas_consequence'),
  };
}

// One waiting decision per answer.
const waiting = new Map<string, (optionId: string) => Promise<void>>();

export function awaitContinuityDecision(messageId: string, plan: ContextContinuityPlan, host: ContinuityHost, signal?: AbortSignal): Promise<ContinuityChoice> {
  const request = contextContinuityDecisionRequest(plan, continuityTexts());
  host.show({ request, selection: null });
  return new Promise<ContinuityChoice>((resolve, reject) => {
    const onAbort = () => {
      waiting.delete(messageId);
      reject(new DOMException('The continuity decision was cancelled', 'AbortError'));
    };
    if (signal?.aborted) return onAbort();
    signal?.addEventListener('abort', onAbort, { once: true });
    waiting.set(messageId, async (optionId) => {
      if (!OPTION_ID.test(optionId)) throw new Error('Context continuity option is invalid');
      const selectedAt = new Date().toISOString();
      const state = selectDecision(
        { request, selection: null },
        { schema: DECISION_SELECTION_SCHEMA, decision_id: request.decision_id, option_id: optionId, selected_at: selectedAt },
      );
      waiting.delete(messageId);
      signal?.removeEventListener('abort', onAbort);
      host.show(state);
      // The turn goes on with the choice even when the policy cannot be kept.
      if (optionId === 'recent_only' || optionId === 'atlas') await host.persistPolicy(optionId).catch((e) => console.warn('[Chat] continuity policy not kept:', e));
      resolve(continuityChoiceFor(plan, optionId, selectedAt));
    });
  });
}

// The user's option on a waiting card; false when no turn waits on it (any more).
export async function chooseContinuityOption(messageId: string, optionId: string): Promise<boolean> {
  const choose = waiting.get(messageId);
  if (!choose) return false;
  await choose(optionId);
  return true;
}

// The card lives on the answer; the policy in the conversation's index.
export function panelContinuityHost(messageId: string, handle: AtlasHandle | null): ContinuityHost {
  return {
    show: (pendingDecision) => useChatStore.getState().updateMessage(messageId, { pendingDecision }),
    persistPolicy: async (policy) => {
      if (handle) await atlasStore.setAtlasContinuityPolicy(handle, policy);
    },
  };
}
