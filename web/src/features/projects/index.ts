// Projects: the projects tab of the memory view and the add-to-project sheet.
import { lazyComponent, lazyPanel, registerSidebarView, registerSlot } from '../../workbench';

registerSidebarView({
  id: 'projects',
  titleKey: 'core.projects_tab',
  component: lazyComponent(async () => (await import('./ProjectsView')).ProjectsView),
});
registerSlot(
  'add-to-project-sheet',
  lazyPanel(async () => (await import('./AddToProjectSheet')).AddToProjectSheet),
);
