// The card home: the system cards and the engine cards of the sidebar.
import { Suspense, useEffect, useMemo } from 'react';
import { useCurrentUiLocale, useT } from '../../../platform/i18n';
import { Icon, MetaLine } from '../../../ui';
import { AUDIO_ENGINE, cardFigure, useAppStore, useSidebarNav, useVaultManifest } from '../../../workbench';

interface CardDef {
  id: string;
  icon: string;
  nameKey: string;
  english: string;
  essenceKey: string;
  meta: string;
  onClick?: () => void;
  dimmed?: boolean;
}

function Card({ card, showEnglish }: { card: CardDef; showEnglish: boolean }) {
  const t = useT();
  const inert = !card.onClick;
  const Figure = cardFigure(card.id);
  return (
    <button
      className={`card${card.dimmed ? ' card--dimmed' : ''}${inert ? ' card--inert' : ''}`}
      onClick={card.onClick}
      aria-disabled={inert}
      data-card={card.id}
    >
      <span className="card__icon"><Icon name={card.icon} size={20} /></span>
      <span className="card__text">
        <span className="card__name">
          {t(card.nameKey)}
          {showEnglish && t(card.nameKey) !== card.english && <span className="card__english">{card.english}</span>}
        </span>
        <span className="card__essence">{t(card.essenceKey)}</span>
        {Figure ? <Suspense fallback={<MetaLine text={card.meta} />}><Figure /></Suspense> : <MetaLine text={card.meta} />}
      </span>
      {!inert && <Icon name="chevron" size={16} className="card__chevron" />}
    </button>
  );
}

const DASH = '—';

// Vorir opens as a full-window workstation (its feature listens for this window event).
const openVorir = () => {
  const invoker = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  window.dispatchEvent(new CustomEvent('facet:open-workstation', { detail: { invoker } }));
};

export function CardHome() {
  const t = useT();
  const locale = useCurrentUiLocale();
  const open = useSidebarNav((s) => s.open);
  // Counted once per manifest, not on every change of the store (a Vault can list 50,000 entries).
  const manifest = useVaultManifest((s) => s.entries);
  const files = useMemo(() => manifest.reduce((n, e) => (e.isDir ? n : n + 1), 0), [manifest]);
  const manifestReady = manifest.length > 0;
  const openTab = useAppStore((s) => s.openTab);
  const setActivePanel = useAppStore((s) => s.setActivePanel);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);

  const system: CardDef[] = [
    { id: 'memory', icon: 'memory', nameKey: 'sidebar.card_memory_name', english: 'Vavodo Dezo', essenceKey: 'sidebar.card_memory_essence', meta: t('sidebar.card_memory_meta', { crystals: DASH, domains: DASH, today: DASH }), onClick: () => open('memory') },
    { id: 'flow', icon: 'flow', nameKey: 'sidebar.card_flow_name', english: 'Dodi', essenceKey: 'sidebar.card_flow_essence', meta: t('sidebar.card_flow_idle'), onClick: () => open('flow') },
    { id: 'blackhole', icon: 'blackhole', nameKey: 'sidebar.card_blackhole_name', english: 'Rived Evor', essenceKey: 'sidebar.card_blackhole_essence', meta: t('sidebar.card_blackhole_meta', { collected: DASH, pending: DASH }), onClick: () => open('blackhole') },
    { id: 'private', icon: 'lock', nameKey: 'sidebar.card_private_name', english: 'Private', essenceKey: 'sidebar.card_private_essence', meta: t('sidebar.card_private_meta'), onClick: () => open('private') },
    { id: 'files', icon: 'files', nameKey: 'sidebar.card_files_name', english: 'Files', essenceKey: 'sidebar.card_files_essence', meta: t('sidebar.card_files_meta', { count: manifestReady ? files : DASH }), onClick: () => open('files') },
  ];
  const engines: CardDef[] = [
    { id: 'prism', icon: 'prism', nameKey: 'sidebar.engine_prism_name', english: 'Vized', essenceKey: 'sidebar.engine_prism_tagline', meta: t('sidebar.engine_prism_meta', { decks: DASH, week: DASH }), onClick: () => setActivePanel('prism') },
    { id: 'audio', icon: 'audio', nameKey: 'sidebar.engine_audio_name', english: 'Raruv Ezoza', essenceKey: 'sidebar.engine_audio_tagline', meta: t('sidebar.engine_audio_meta', { tracks: DASH, week: DASH }), onClick: () => openTab(AUDIO_ENGINE) },
    { id: 'minutes', icon: 'minutes', nameKey: 'sidebar.engine_minutes_name', english: 'Zudavod', essenceKey: 'sidebar.engine_minutes_tagline', meta: t('sidebar.engine_minutes_meta', { meetings: DASH }), onClick: () => open('minutes') },
    { id: 'facet', icon: 'facet', nameKey: 'sidebar.engine_facet_name', english: 'Vorir', essenceKey: 'sidebar.engine_facet_tagline', meta: t('sidebar.engine_facet_meta'), onClick: openVorir },
    { id: 'module', icon: 'module', nameKey: 'sidebar.engine_module_name', english: 'Module', essenceKey: 'sidebar.engine_module_tagline', meta: t('sidebar.engine_module_meta'), dimmed: true },
  ];
  useEffect(() => void performance.mark('sv:card-home'), []);
  const showEnglish = locale !== 'en';
  return (
    <div className="home" id="card-home">
      <div className="home__section">{t('sidebar.section_system')}</div>
      {system.map((c) => <Card key={c.id} card={c} showEnglish={showEnglish} />)}
      <div className="home__section">{t('sidebar.section_engines')}</div>
      {engines.map((c) => <Card key={c.id} card={c} showEnglish={showEnglish} />)}
      <div className="home__footer">
        <button className="link-btn" onClick={() => setSettingsOpen(true)} id="open-settings">
          <Icon name="settings" size={16} /> {t('settings.title')}
        </button>
      </div>
    </div>
  );
}
