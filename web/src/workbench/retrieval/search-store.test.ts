import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MemoryStore, setSettingsBackend } from '../../platform/storage';
import { clearSanctumBinding } from '../../platform/private-domain';
import { installTestHost } from '../../../test-support/bridge-events';
import { useIndexDrive } from '../index-drive/status';
import { useAppStore } from '../workspace';
import { setQueryEmbedder } from './search-service';
import { useSearchStore } from './search-store';

const VAULT = '/v';
const answer = (paths: string[]) => ({ protocol_version: 'cfp/0.1', groups: [{ profile_id: 'default_search', hits: paths.map((file_path) => ({ file_path })) }] });

describe('the search box', () => {
  let uninstall = () => {};
  let recalls = 0;
  let native: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

  beforeEach(() => {
    recalls = 0;
    setQueryEmbedder(async () => []);
    setSettingsBackend(new MemoryStore());
    useAppStore.setState({ vaultPath: VAULT });
    useIndexDrive.setState({ searchIndexReadyVault: null });
    uninstall = installTestHost((cmd, args) => native(cmd, args));
  });
  afterEach(() => {
    uninstall();
    setQueryEmbedder(null);
    setSettingsBackend(null);
    clearSanctumBinding();
  });

  it('retries while the full-text index of the Vault is not ready, and keeps hits to the Vault', async () => {
    native = async (cmd) => {
      if (cmd !== 'cfp_recall') throw new Error(cmd);
      recalls++;
      if (recalls === 2) useIndexDrive.setState({ searchIndexReadyVault: VAULT });
      return recalls === 1 ? answer([]) : answer(['/v/a.md', '/elsewhere/b.md', '/v2/c.md']);
    };
    await useSearchStore.getState().search('notes about rockets');
    const s = useSearchStore.getState();
    expect(recalls).toBe(2);
    expect(s.loading).toBe(false);
    expect(s.filteredHits().map((h) => h.file_path)).toEqual(['/v/a.md']);
    expect(s.lastSearchTiming).not.toBeNull();
  });

  it('waits once for the private folders when recall says the Vault is initializing', async () => {
    const initializing = { error_code: 'engine_unavailable', message: `CFP_SANCTUM_INITIALIZING: resident roots are not bound to ${VAULT}; refusing recall` };
    useIndexDrive.setState({ searchIndexReadyVault: VAULT });
    native = async (cmd) => {
      if (cmd === 'cfp_begin_sanctum_rebind') return { generation: 1, vault_path: VAULT };
      if (cmd === 'sanctum_registry_ensure') return { version: 1, sanctum_ids: [] };
      if (cmd === 'cfp_refresh_sanctum_roots') return { generation: 1, vault_path: VAULT, roots: [] };
      if (cmd !== 'cfp_recall') throw new Error(cmd);
      recalls++;
      if (recalls === 1) throw initializing;
      return answer([`${VAULT}/a.md`]);
    };
    await useSearchStore.getState().search('rockets');
    expect(useSearchStore.getState().error).toBeNull();
    expect(useSearchStore.getState().filteredHits()).toHaveLength(1);
    expect(recalls).toBe(2);
    recalls = 0;
    native = async () => Promise.reject({ error_code: 'profile_not_found', message: 'no profile' });
    await useSearchStore.getState().search('rockets');
    expect(useSearchStore.getState().error).toBe('profile_not_found: no profile');
  });

  it('only the latest search writes the store', async () => {
    useIndexDrive.setState({ searchIndexReadyVault: VAULT });
    native = async (_cmd, args) => {
      recalls++;
      return answer([`${VAULT}/${(args.request as { query: string }).query}.md`]);
    };
    const first = useSearchStore.getState().search('first');
    const second = useSearchStore.getState().search('second');
    await Promise.all([first, second]);
    expect(recalls).toBe(1);
    expect(useSearchStore.getState().filteredHits().map((h) => h.file_path)).toEqual(['/v/second.md']);
  });

  it('keeps five history entries, never tags, and verifies a cleared history', async () => {
    const s = useSearchStore.getState();
    for (const q of ['a', 'b', '#tag', 'c', 'd', 'e', 'f', 'a']) await s.addToHistory(q);
    expect(useSearchStore.getState().searchHistory).toEqual(['a', 'f', 'e', 'd', 'c']);
    await s.clearHistory();
    expect(useSearchStore.getState().searchHistory).toEqual([]);
  });
});
