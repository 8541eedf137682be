// The memory surfaces: Vavodo Dezo (crystals, recall, the knowledge graph and the
// endorsement inbox), Rived Evor and the Private domain. What is not on the first
// screen loads when it is first shown.
import { engine, KNOWLEDGE_TOPOLOGY, lazyComponent, lazyPanel, registerCardFigure, registerLazyEditorExtension, registerPropSlot, registerService, registerSidePanel, registerSidebarView, registerSlot, registerSurface } from '../../workbench';
// With the page's other styles, in the same order, though the panel's code loads later.
import './private/private.css';
import { forgeActiveFile } from './forging';
import { installKnowledgeAutomation } from './automation';

registerSidebarView({
  id: 'memory',
  titleKey: 'sidebar.card_memory_name',
  component: lazyComponent(async () => (await import('./dezo/DezoSidebar')).DezoSidebar),
});
registerSidebarView({
  id: 'blackhole',
  titleKey: 'sidebar.card_blackhole_name',
  component: lazyComponent(async () => (await import('./capture/RivedEvor')).RivedEvorSidebar),
});
registerSidebarView({
  id: 'private',
  titleKey: 'sidebar.card_private_name',
  component: lazyComponent(async () => (await import('./private/PrivatePanel')).PrivatePanel),
});
registerCardFigure('memory', async () => (await import('./dezo/CardFigure')).MemoryCardFigure);
registerCardFigure('blackhole', async () => (await import('./capture/CardFigure')).BlackHoleCardFigure);
registerSidePanel('core', async () => (await import('./panels/CorePanel')).CorePanel);
registerSidePanel('calibration', async () => (await import('./panels/CalibrationPage')).CalibrationPage);
registerSurface(KNOWLEDGE_TOPOLOGY, lazyComponent(async () => (await import('./graph/TopologyView')).TopologyView));
registerLazyEditorExtension(async () => (await import('./zurerar/extension')).zurerarExtension);
registerSlot('editor-overlay', lazyPanel(async () => (await import('./zurerar/ZurerarPanel')).ZurerarPanel));
if (window.location.hash === '#bench-graph') void import('./graph/bench').then((m) => m.installGraphBench());
registerPropSlot('chat-narrative-rail', lazyComponent(async () => (await import('./rail/NarrativeRail')).NarrativeRail));
registerSlot('files-status', lazyComponent(async () => { await import('./knowledge.css'); return (await import('./nightwatch/StatusLine')).NightwatchStatusLine; }));
registerSlot('capture-status', lazyPanel(async () => (await import('./capture/CaptureStatus')).CaptureStatus));
registerSlot('chat-mode-switch', lazyComponent(async () => (await import('./panels/ModeSwitch')).ModeSwitch));

// Rodod Uzori starts with the first Vault whose indexes are ready.
engine('index-drive').onVaultIndexReady(() => {
  void import('./nightwatch/drain').then((m) => m.runNightwatchDrain());
});

registerService('inline-ai-open', () => void import('./zurerar/store').then((m) => m.openZurerarPanel()));
registerService('inline-ai-action', async (action) => {
  const m = await import('./zurerar/store');
  if (m.isSynapseAction(action)) await m.runZurerarAction(action);
});
registerService('inline-ai-translate', async (lang) => (await import('./zurerar/store')).runZurerarTranslation(lang));
registerService('crystal-forge', (filePath) => forgeActiveFile(filePath));
registerService('derived-crystals', async (args) => (await import('./crystals/derived')).resolveDerivedCrystals(args));

installKnowledgeAutomation();
