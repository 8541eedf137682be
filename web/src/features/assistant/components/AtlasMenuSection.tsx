// The long-conversation part of the conversation menu: how the conversation goes on
// once it outgrows the model's window, what its index covers, and the way back when
// the index stopped (rebuild it, or keep this copy of a conversation with two copies).
import { useEffect, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { atlasStore } from '../history/atlas-port';
import type { ContinuityPolicy } from '../context/atlas-records';
import { readAtlasMenuState, rebuildConversationIndex, setConversationContinuityPolicy, type AtlasMenuState } from '../chat-panel/atlas-menu';

const POLICIES: ContinuityPolicy[] = ['ask', 'recent_only', 'atlas'];

export function AtlasMenuSection({ vault, filename }: { vault: string; filename: string }) {
  const t = useT();
  const [state, setState] = useState<AtlasMenuState | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void readAtlasMenuState(atlasStore, vault, filename).then((s) => live && setState(s), () => live && setState(null));
    return () => {
      live = false;
    };
  }, [vault, filename]);
  const run = (fn: () => Promise<AtlasMenuState>) => {
    setError(null);
    void fn().then(setState, (e: unknown) => setError(t('chat.atlas_action_failed', { message: e instanceof Error ? e.message : String(e) })));
  };
  if (!state) return null;
  const status =
    state.status === 'active'
      ? t('chat.atlas_status_active', { count: state.indexedThrough })
      : state.status === 'source_changed'
        ? t('chat.atlas_status_source_changed')
        : state.status === 'conflict'
          ? t('chat.atlas_status_conflict')
          : null;
  return (
    <div className="chat-menu__section" id="chat-atlas-menu" data-atlas-status={state.status}>
      <div className="chat-menu__label">{t('chat.continuity_label')}</div>
      {POLICIES.map((p) => (
        <button
          key={p}
          className={`chat-history__row${state.policy === p ? ' chat-history__row--chosen' : ''}`}
          data-policy={p}
          disabled={state.status === 'conflict'}
          onClick={() => run(() => setConversationContinuityPolicy(atlasStore, vault, filename, p))}
        >
          {t(`chat.continuity_${p}`)}
        </button>
      ))}
      {status && <div className="chat-menu__status">{status}</div>}
      {(state.status === 'source_changed' || state.status === 'conflict') && (
        <button className="chat-history__row" id="chat-atlas-rebuild" onClick={() => run(() => rebuildConversationIndex(atlasStore, vault, filename))}>
          {t(state.status === 'conflict' ? 'chat.atlas_keep_this_copy' : 'chat.atlas_rebuild')}
        </button>
      )}
      {error && <div className="chat-menu__status chat-menu__danger">{error}</div>}
    </div>
  );
}
