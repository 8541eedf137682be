// Rodod Uzori's line under the file tree: scanning, or the proposals waiting with a
// way to the endorsement inbox.
import { useT } from '../../../platform/i18n';
import { useSidebarNav } from '../../../workbench';
import { useDezoNav } from '../dezo/nav';
import { useInboxStore } from './inbox';

export function NightwatchStatusLine() {
  const t = useT();
  const scanning = useInboxStore((s) => s.scanning);
  const waiting = useInboxStore((s) => s.proposals.length);
  if (!scanning && waiting === 0) return null;
  return (
    <div className="kd-nwline" id="nightwatch-status" role="status">
      <span className={`kd-nwline__dot${scanning ? ' kd-nwline__dot--scan' : ''}`} />
      <span className="kd-nwline__text">{scanning ? t('core.nw_scanning') : t('core.nw_waiting', { n: waiting })}</span>
      {!scanning && (
        <button className="link-btn kd-nwline__review" id="nightwatch-review" onClick={() => {
          useDezoNav.getState().requestOpenInbox();
          useSidebarNav.getState().open('memory');
        }}>{t('core.nw_review')}</button>
      )}
    </div>
  );
}
