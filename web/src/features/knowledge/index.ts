// The memory surfaces of the sidebar: Vavodo Dezo, Rived Evor and the Private domain.
import { createElement } from 'react';
import { registerSidebarView } from '../../workbench';
import { EmptyState } from '../../ui';
import { t } from '../../platform/i18n';
import { PrivatePanel } from './private/PrivatePanel';

const VIEWS = [
  { id: 'memory', icon: 'memory', titleKey: 'sidebar.card_memory_name', empty: ['sidebar.memory_empty_title', 'sidebar.memory_empty_body'] },
  { id: 'blackhole', icon: 'blackhole', titleKey: 'sidebar.card_blackhole_name', empty: ['sidebar.blackhole_empty_title', 'sidebar.blackhole_empty_body'] },
];

for (const v of VIEWS) {
  registerSidebarView({
    id: v.id,
    titleKey: v.titleKey,
    component: () => createElement(EmptyState, { icon: v.icon, title: t(v.empty[0]), body: t(v.empty[1]) }),
  });
}
registerSidebarView({ id: 'private', titleKey: 'sidebar.card_private_name', component: PrivatePanel });
