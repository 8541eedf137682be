// Zudavod (recording): its sidebar view.
import { createElement } from 'react';
import { registerSidebarView } from '../../workbench';
import { EmptyState } from '../../ui';
import { t } from '../../platform/i18n';

registerSidebarView({
  id: 'minutes',
  titleKey: 'sidebar.engine_minutes_name',
  component: () => createElement(EmptyState, { icon: 'minutes', title: t('minutes.empty_title'), body: t('minutes.empty_body') }),
});
