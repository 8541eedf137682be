// The settings centre.
import { registerSlot } from '../../workbench';
import { SettingsCentre } from './components/SettingsCentre';

registerSlot('settings', SettingsCentre);
