// The Vavodo Dezo panel of the side panel: forging the open file into a crystal, with
// the forge status, and the conversational recall over the Vault.
import { useT } from '../../../platform/i18n';
import { Icon, Spinner } from '../../../ui';
import { useAppStore } from '../../../workbench';
import { forgeActiveFile, useForgeStatus } from '../forging';
import { ModeSwitch } from './ModeSwitch';
import { ConversationalRecall } from '../recall/RecallView';
import '../knowledge.css';

export function ForgeStatusLine() {
  const phase = useForgeStatus((s) => s.phase);
  const message = useForgeStatus((s) => s.message);
  if (!phase) return null;
  return (
    <div className={`kd-forge-status kd-forge-status--${phase}`} role="status" id="forge-status">
      {phase === 'processing' && <Spinner />}<span>{message}</span>
    </div>
  );
}

export function CorePanel() {
  const t = useT();
  const active = useAppStore((s) => s.activeFile);
  const busy = useForgeStatus((s) => s.phase === 'processing');
  return (
    <div className="kd-core" id="core-panel">
      <div className="kd-calib__top">
        <ModeSwitch />
        <button className="btn btn--primary" id="forge-crystal" disabled={busy} onClick={() => void forgeActiveFile(active)}>
          <Icon name="spark" size={14} /> {t('core.forge_action')}
        </button>
      </div>
      <ForgeStatusLine />
      <div className="kd-core__body"><ConversationalRecall /></div>
    </div>
  );
}
