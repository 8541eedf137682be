// The settings centre, loaded when first opened, and the memory persona domain of
// the settings entry (its code loads only in a build whose persona vertical is on).
import { registerMemoryPersonaDomainLoader } from '../../platform/settings';
import { lazyPanel, registerSlot } from '../../workbench';

registerSlot('settings', lazyPanel(() => import('./components/SettingsPanel').then((m) => m.SettingsPanel)));
registerMemoryPersonaDomainLoader(async () => (await import('./persona/domain')).createMemoryPersonaDomain());
