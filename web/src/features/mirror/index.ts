// The Mirror: the soul profile's page of the calibration panel ("SELF").
import './mirror.css';
import { registerSidebarView, registerSlot } from '../../workbench';
import { MirrorPage } from './components/MirrorPage';

registerSlot('mirror', MirrorPage);
registerSidebarView({ id: 'mirror', titleKey: 'chat.mirror_title', component: MirrorPage });
