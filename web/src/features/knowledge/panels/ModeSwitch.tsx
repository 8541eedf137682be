// The switch between working (the chat) and calibrating (the calibration page).
import { useT } from '../../../platform/i18n';
import { useAppStore } from '../../../workbench';
import '../knowledge.css';

export function ModeSwitch() {
  const t = useT();
  const panel = useAppStore((s) => s.activePanel);
  const set = useAppStore((s) => s.setActivePanel);
  const calibrating = panel === 'calibration';
  return (
    <div className="kd-mode" role="tablist" id="mode-switch">
      <button role="tab" aria-selected={!calibrating} className={`kd-mode__opt${calibrating ? '' : ' kd-mode__opt--on'}`} onClick={() => set('chat')}>{t('chat.mode_working')}</button>
      <button role="tab" aria-selected={calibrating} className={`kd-mode__opt${calibrating ? ' kd-mode__opt--on' : ''}`} onClick={() => set('calibration')} id="mode-calibrate">{t('chat.mode_calibrating')}</button>
    </div>
  );
}
