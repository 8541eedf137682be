// The calibration page of the side panel: SELF (the Mirror of the soul profile) and
// LIBRARY (what Rodod Uzori reads and what it proposes).
import { useState } from 'react';
import { useT } from '../../../platform/i18n';
import { EmptyState } from '../../../ui';
import { slot, useAppStore } from '../../../workbench';
import { NightwatchInbox } from '../nightwatch/Inbox';
import { NightwatchScope } from '../nightwatch/Scope';
import { ModeSwitch } from './ModeSwitch';
import '../knowledge.css';

export function CalibrationPage() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const [page, setPage] = useState<'self' | 'library'>('self');
  const Mirror = slot('mirror');
  return (
    <div className="kd-calib" id="calibration-page">
      <div className="kd-calib__top">
        <ModeSwitch />
        <div className="kd-calib__tabs" role="tablist">
          <button role="tab" aria-selected={page === 'self'} className={`kd-calib__tab${page === 'self' ? ' kd-calib__tab--on' : ''}`} onClick={() => setPage('self')} id="calib-self">{t('chat.calib_page_self')}</button>
          <button role="tab" aria-selected={page === 'library'} className={`kd-calib__tab${page === 'library' ? ' kd-calib__tab--on' : ''}`} onClick={() => setPage('library')} id="calib-library">{t('chat.calib_page_library')}</button>
        </div>
      </div>
      <div className="kd-calib__body">
        {!vault ? <EmptyState icon="memory" title={t('chat.calib_no_vault_title')} body={t('chat.calib_no_vault_body')} />
          : page === 'self' ? (Mirror ? <Mirror /> : null) : (
            <div className="kd-library" id="calib-library-page">
              <div className="kd-library__head">{t('chat.calib_library_head')}</div>
              <NightwatchScope />
              <NightwatchInbox />
            </div>
          )}
      </div>
      <div className="kd-calib__foot">{t('chat.calib_no_tasks')}</div>
    </div>
  );
}
