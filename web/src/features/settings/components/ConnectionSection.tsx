// Connection: the API key, checked with the service as it is typed. Only a key
// the service accepts reaches the window's cloud access and the credential store.
import { useEffect, useMemo, useRef, useState } from 'react';
import { checkApiKey } from '../../../platform/cloud';
import { loadApiKeyStorage, saveApiKey } from '../../../platform/credentials';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { cloudAccess, useCloudAccess } from '../../../workbench';
import { createKeyValidator, type KeyStatus } from '../connection';
import { SectionTitle, FieldLabel } from './common';

const STATUS: Record<KeyStatus, { key: string; color: string }> = {
  online: { key: 'settings.status_online', color: '#4ade80' },
  validating: { key: 'settings.status_validating', color: '#f59e0b' },
  offline: { key: 'settings.status_offline', color: '#6C6C6C' },
};

export function ConnectionSection() {
  const t = useT();
  const storedKey = useCloudAccess((s) => s.apiKey);
  const [field, setField] = useState(storedKey);
  const [status, setStatus] = useState<KeyStatus>('offline');
  const [memoryOnly, setMemoryOnly] = useState<string | null | undefined>(undefined);
  const mounted = useRef(true);
  const validator = useMemo(
    () =>
      createKeyValidator({
        check: (key, signal) => checkApiKey({ serverUrl: cloudAccess().serverUrl, apiKey: key }, signal),
        store: async (key) => {
          useCloudAccess.getState().setCloudAccess({ apiKey: key });
          await saveApiKey(key);
        },
        clear: async () => {
          useCloudAccess.getState().setCloudAccess({ apiKey: '' });
          await saveApiKey('');
        },
        status: (s) => {
          if (mounted.current) setStatus(s);
        },
      }),
    [],
  );
  useEffect(() => {
    mounted.current = true;
    if (storedKey.trim() !== '') validator.validateNow(storedKey);
    void loadApiKeyStorage().then((s) => {
      if (mounted.current) setMemoryOnly(s.storage === 'memory' ? (s.reason ?? '') : null);
    });
    return () => {
      mounted.current = false;
      validator.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [validator]);
  const shown = STATUS[status];
  return (
    <div className="settings__section" id="settings-connection">
      <SectionTitle>[{t('settings.section_connection')}]</SectionTitle>
      <label className="field">
        <FieldLabel>{t('settings.api_key')}</FieldLabel>
        <input
          id="settings-api-key"
          className="input"
          type="password"
          value={field}
          placeholder={t('settings.api_key_placeholder')}
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          onChange={(e) => {
            setField(e.target.value);
            validator.change(e.target.value);
          }}
        />
      </label>
      <div className="settings__status" id="settings-key-status" data-status={status}>
        <span className="settings__status-label">{t('settings.status')}</span>
        <span className="settings__dot" style={{ background: shown.color }} />
        {status === 'validating' && <Icon name="refresh" size={14} className="settings__spin" />}
        <span className="settings__status-text" style={{ color: shown.color }}>{t(shown.key)}</span>
      </div>
      {memoryOnly !== undefined && memoryOnly !== null && (
        <p className="settings__hint settings__hint--warn" id="settings-key-memory-only">
          {t('settings.key_memory_only')}
          {memoryOnly !== '' && <span className="settings__reason"> {t('settings.key_memory_reason', { reason: memoryOnly })}</span>}
        </p>
      )}
    </div>
  );
}
