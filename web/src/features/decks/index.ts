// The deck studio (Vized): the full-window panel and the detached deck window. The
// studio's code, its fonts and renderer load the first time it is shown.
import { createElement } from 'react';
import { lazyComponent, registerSidePanel, registerSlot } from '../../workbench';

const PrismPanel = lazyComponent(() => import('./components/PrismPanel').then((m) => m.PrismPanel));

registerSlot('prism-panel', () => createElement(PrismPanel));
registerSlot('detached:prism', () => createElement(PrismPanel, { detached: true }));

// For the end-to-end tests and the benchmark: the studio's entry points, loaded on demand.
export const loadDeckStudio = () => import('./automation');

// The Gamma panel of the assistant side.
registerSidePanel('gamma', () => import('./gamma/GammaPanel').then((m) => m.GammaPanel));
