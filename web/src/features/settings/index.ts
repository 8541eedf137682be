// The settings centre, loaded when first opened.
import { lazyComponent, registerSlot } from '../../workbench';

registerSlot('settings', lazyComponent(() => import('./components/SettingsPanel').then((m) => m.SettingsPanel)));
