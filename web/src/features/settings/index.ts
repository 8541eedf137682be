// The settings centre, loaded when first opened, and the memory persona domain of
// the settings entry.
import { registerMemoryPersonaDomain } from '../../platform/settings';
import { lazyComponent, registerSlot } from '../../workbench';
import { createMemoryPersonaDomain } from './persona/domain';

registerSlot('settings', lazyComponent(() => import('./components/SettingsPanel').then((m) => m.SettingsPanel)));
registerMemoryPersonaDomain(createMemoryPersonaDomain());
