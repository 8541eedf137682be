// The Dodi card's figures on the card home: how many runs are moving and how many
// wait for the user, from the Dodi registry of the open Vault, with the titles of
// the running tasks.
import { useT } from '../../../platform/i18n';
import { MetaLine } from '../../../ui';
import { useAppStore, useCloudAccess } from '../../../workbench';
import { useFlowTaskRegistry } from '../flow/registry';
import { railOrder, runTitle } from '../flow/labels';

export function DodiCardFigure() {
  const t = useT();
  const vaultPath = useAppStore((s) => s.vaultPath) ?? '';
  const serverUrl = useCloudAccess((s) => s.serverUrl);
  const apiKey = useCloudAccess((s) => s.apiKey);
  const { state } = useFlowTaskRegistry({ serverUrl, apiKey }, vaultPath);
  const { alive, waiting } = state.summary;
  const text = alive > 0 ? t('sidebar.flow_summary', { alive, waiting })
    : state.error ? t('sidebar.flow_stale') : t('sidebar.card_flow_idle');
  const titles = railOrder(state.alive).slice(0, 2).map((r) => runTitle(r, t));
  return (
    <span className="card__figures" data-ready={state.isLoading ? undefined : ''}>
      <MetaLine text={text} />
      {titles.map((title, i) => <span key={i} className="card__detail">{title}</span>)}
    </span>
  );
}
