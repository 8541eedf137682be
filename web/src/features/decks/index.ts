// The deck studio (Vized): the full-window panel and the detached deck window.
import { createElement } from 'react';
import { registerSlot } from '../../workbench';
import { PrismPanel } from './components/PrismPanel';

registerSlot('prism-panel', () => createElement(PrismPanel));
registerSlot('detached:prism', () => createElement(PrismPanel, { detached: true }));
