// The settings centre: a modal panel with a side bar (search and the sections)
// and the chosen section beside it. It keeps only the open section and the
// search text; every value lives in the window's stores, the settings file, the
// credential store and the Vault.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon, keyHint } from '../../../ui';
import { useAppStore } from '../../../workbench';
import type { SettingsCenterCopy } from '../copy';
import { useSettingsCopy } from './common';
import { SECTIONS, filterSections, sectionById, type SectionId, type SettingsSection } from '../sections';
import { ConnectionSection } from './ConnectionSection';
import { PersonaSection } from './PersonaSection';
import {
  AboutSection, AppearanceSection, DangerZoneSection, EditorSection, LanguageOutputSection, MemoryCoreSection, ModelsSection,
  VectorIndexSection,
} from './sections';

function SectionBody({ id }: { id: SectionId }): ReactNode {
  switch (id) {
    case 'account':
      return <ConnectionSection />;
    case 'language':
      return <LanguageOutputSection />;
    case 'memory':
      return (
        <>
          <PersonaSection />
          <MemoryCoreSection />
        </>
      );
    case 'appearance':
      return <AppearanceSection />;
    case 'editor':
      return <EditorSection />;
    case 'models':
      return <ModelsSection />;
    case 'prism':
      return <LanguageOutputSection prismOnly />;
    case 'privacy':
      return <VectorIndexSection />;
    case 'advanced':
      return <DangerZoneSection />;
    case 'about':
      return <AboutSection />;
    default:
      return null;
  }
}

function Overview({ onOpen }: { onOpen: (id: SectionId) => void }) {
  const copy = useSettingsCopy();
  const t = useT();
  const resolved = useAppStore((s) => s.resolvedTheme);
  const vault = useAppStore((s) => s.vaultPath);
  const vaultName = vault ? (vault.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '—') : '—';
  return (
    <div className="settings-overview" id="settings-overview">
      <div className="settings-overview__hero">
        <img
          className="settings-overview__logo"
          src={resolved === 'dark' ? '/sarvoketra_logo_dark.png' : '/sarvoketra_logo_light.png'}
          alt=""
          onError={(e) => {
            e.currentTarget.style.visibility = 'hidden';
          }}
        />
        <div>
          <div className="settings__overline">SARVOKETRA</div>
          <h3 className="settings-overview__title">{copy.control}</h3>
          <div className="settings-overview__ready"><span className="settings__dot settings__dot--online" />{copy.ready}</div>
          <div className="settings-overview__vault">
            <span className="settings__label">{copy.currentVault}</span>
            <span className="settings-overview__vault-name" id="settings-current-vault">{vaultName || '—'}</span>
          </div>
        </div>
      </div>
      <div className="settings-overview__cards">
        {SECTIONS.filter((s) => s.id !== 'overview').map((s) => (
          <button key={s.id} className="settings-card" id={`settings-card-${s.id}`} onClick={() => onOpen(s.id)}>
            <Icon name={s.icon} size={20} />
            <span className="settings-card__label">{copy[s.label]}</span>
            <span className="settings-card__detail">{detailText(s, copy, t)}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

export const detailText = (s: SettingsSection, copy: SettingsCenterCopy, t: (k: string) => string) =>
  'copy' in s.detail ? copy[s.detail.copy] : 'text' in s.detail ? s.detail.text : t(s.detail.key);

// The search field's shortcut as this system writes it ("⌘F" on macOS, "Ctrl+F" elsewhere).
export const searchShortcutHint = () => keyHint('⌘F');

export function SettingsPanel({ isOpen, onClose }: { isOpen?: boolean; onClose?: () => void }) {
  const t = useT();
  const copy = useSettingsCopy();
  const [open, setOpen] = useState<SectionId>('overview');
  const [search, setSearch] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);
  const close = () => {
    if (onClose) onClose();
    else useAppStore.getState().setSettingsOpen(false);
  };
  const shown = useMemo(() => filterSections(search, copy, (s) => detailText(s, copy, t)), [search, copy, t]);
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented && !document.querySelector('.settings-dialog')) {
        e.preventDefault();
        close();
      } else if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  if (!isOpen) return null;
  const choose = (id: SectionId) => {
    setOpen(id);
    setSearch('');
  };
  const current = sectionById(open);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="modal settings" role="dialog" aria-modal="true" aria-label={copy.settings} id="settings-centre">
        <aside className="settings__side">
          <div className="modal__head settings__brand">
            <div className="settings__overline">SARVOKETRA</div>
            <span className="settings__brand-title">{copy.settings}</span>
          </div>
          <label className="settings__search">
            <Icon name="search" size={15} />
            <input
              ref={searchRef}
              id="settings-search"
              className="settings__search-input"
              value={search}
              placeholder={copy.search}
              onChange={(e) => setSearch(e.target.value)}
              spellCheck={false}
            />
            <kbd className="settings__kbd">{searchShortcutHint()}</kbd>
          </label>
          <nav className="settings__nav" aria-label={copy.settings}>
            {shown.length === 0 && <div className="settings__nav-empty" id="settings-search-empty">{copy.searchEmpty}</div>}
            {shown.map((s) => (
              <button
                key={s.id}
                id={`settings-nav-${s.id}`}
                className={`settings__nav-item${s.id === open ? ' settings__nav-item--on' : ''}`}
                aria-current={s.id === open ? 'page' : undefined}
                onClick={() => choose(s.id)}
              >
                <Icon name={s.icon} size={16} />
                <span className="settings__nav-label">{copy[s.label]}</span>
              </button>
            ))}
          </nav>
        </aside>
        <section className="settings__main">
          <header className="modal__head settings__head">
            <div>
              <div className="settings__overline">{t('settings.overline_system')} / <span className="settings__id">{open.toUpperCase()}</span></div>
              <h2 className="settings__heading" id="settings-heading">{open === 'overview' ? copy.settings : copy[current.label]}</h2>
            </div>
            <button className="icon-btn" onClick={close} aria-label={t('settings.close_settings')} title={t('settings.close_settings')} id="settings-close">
              <Icon name="close" />
            </button>
          </header>
          <div className="settings__body" id={`settings-section-${open}`}>
            {open === 'overview' ? <Overview onOpen={choose} /> : <SectionBody id={open} />}
          </div>
        </section>
      </div>
    </div>
  );
}
