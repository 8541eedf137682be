// Domain names in the interface language. Translations are kept per Vault in the
// key-value store file "domain-translations-v1.json"; this web view has no
// on-device translator, so new names stay as written and the status says so.
import { create } from 'zustand';
import { useEffect } from 'react';
import { plugins } from '../../../platform/ipc';
import type { UiLocale } from '../../../platform/i18n';

export const TRANSLATION_STORE = 'domain-translations-v1.json';
const LITERAL = new Set(['Sarvoketra', 'iOS']);

export function fnv1a32(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

export const vaultTranslationKey = (vaultPath: string) => `vault-${fnv1a32(vaultPath)}`;

type Entries = Record<string, Partial<Record<UiLocale, string>>>;

interface TranslationState {
  vaultPath: string | null;
  entries: Entries;
  phase: 'idle' | 'preparing' | 'translating' | 'ready' | 'unavailable' | 'error';
  progress: number | null;
}

export const useDomainTranslationStore = create<TranslationState>(() => ({ vaultPath: null, entries: {}, phase: 'idle', progress: null }));

const loads = new Map<string, Promise<Entries>>();

function readDocument(vaultPath: string): Promise<Entries> {
  let p = loads.get(vaultPath);
  if (!p) {
    p = (async () => {
      try {
        await plugins.store.load(TRANSLATION_STORE);
        const [doc, present] = await plugins.store.get(TRANSLATION_STORE, vaultTranslationKey(vaultPath));
        if (!present || !doc || typeof doc !== 'object') return {};
        const d = doc as { schemaVersion?: unknown; entries?: unknown };
        return d.entries && typeof d.entries === 'object' ? (d.entries as Entries) : {};
      } catch {
        return {};
      }
    })();
    loads.set(vaultPath, p);
  }
  return p;
}

export function displayDomain(domain: string, language: UiLocale): string {
  if (language === 'en' || LITERAL.has(domain)) return domain;
  return useDomainTranslationStore.getState().entries[domain]?.[language] ?? domain;
}

// Every stored translation of a domain (recall resolves typed names through them).
export function domainDisplayAliases(domain: string): string[] {
  return Object.values(useDomainTranslationStore.getState().entries[domain] ?? {}).filter((v): v is string => typeof v === 'string' && v !== '');
}

export function useDomainTranslations(domains: readonly string[], language: UiLocale, vaultPath: string | null) {
  const key = domains.join('\u0000');
  useEffect(() => {
    if (!vaultPath) return;
    let live = true;
    void readDocument(vaultPath).then((entries) => {
      if (!live) return;
      const names = [...new Set(domains.map((d) => d.trim()).filter((d) => d && !LITERAL.has(d)))];
      const missing = language !== 'en' && names.some((n) => !entries[n]?.[language]);
      useDomainTranslationStore.setState({ vaultPath, entries, phase: missing ? 'unavailable' : language === 'en' ? 'idle' : 'ready', progress: null });
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, language, vaultPath]);
  return useDomainTranslationStore((s) => s.phase);
}

export function domainTranslationStatusKey(phase: TranslationState['phase']): string | null {
  if (phase === 'preparing') return 'core.translation_preparing';
  if (phase === 'translating') return 'core.translation_translating';
  if (phase === 'unavailable') return 'core.translation_unavailable';
  return null;
}
