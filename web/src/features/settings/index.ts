// The settings centre.
// The settings centre, loaded when first opened.
import { lazyComponent, registerSlot } from '../../workbench';

registerSlot('settings', lazyComponent(() => import('./components/SettingsCentre').then((m) => m.SettingsCentre)));
