// The Mirror: the soul profile's page of the calibration panel ("SELF").
import './mirror.css';
import { lazyComponent, registerSidebarView, registerSlot } from '../../workbench';

const MirrorPage = lazyComponent(async () => (await import('./components/MirrorPage')).MirrorPage);

registerSlot('mirror', MirrorPage);
registerSidebarView({ id: 'mirror', titleKey: 'chat.mirror_title', component: MirrorPage });
