// The Vavodo Dezo card's figures on the card home: crystals, domains and today's
// count of the open Vault, and how many proposals wait to be endorsed.
import { useEffect } from 'react';
import { useT } from '../../../platform/i18n';
import { MetaLine } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { useCrystalStore } from './store';
import { useInboxStore } from '../nightwatch/inbox';

export function MemoryCardFigure() {
  const t = useT();
  const waiting = useInboxStore((s) => s.proposals.length);
  const vault = useAppStore((s) => s.vaultPath);
  const stats = useCrystalStore((s) => (s.status === 'ready' ? s.snapshot?.stats ?? null : null));
  useEffect(() => {
    if (vault) void useCrystalStore.getState().load();
  }, [vault]);
  const dash = '—';
  const text = t('sidebar.card_memory_meta', { crystals: stats?.total ?? dash, domains: stats?.domains ?? dash, today: stats?.today ?? dash })
    + (waiting > 0 ? t('core.card_to_endorse', { n: waiting }) : '');
  return <span className="card__figures" data-ready={stats ? '' : undefined} id="memory-card-figure"><MetaLine text={text} /></span>;
}
