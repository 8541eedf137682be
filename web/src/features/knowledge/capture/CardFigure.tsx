// The Rived Evor card's figures on the card home: captures collected and pending.
import { useEffect } from 'react';
import { useT } from '../../../platform/i18n';
import { MetaLine } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { useBlackHoleContentStore } from './content';

export function BlackHoleCardFigure() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const ready = useBlackHoleContentStore((s) => s.status === 'ready');
  const stats = useBlackHoleContentStore((s) => s.stats);
  useEffect(() => void useBlackHoleContentStore.getState().load(vault), [vault]);
  return <span className="card__figures" id="blackhole-card-figure"><MetaLine text={t('sidebar.card_blackhole_meta', { collected: ready ? stats.total : '—', pending: ready ? stats.pending : '—' })} /></span>;
}
