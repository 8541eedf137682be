// The Dodi card's figures from the run records of a real temporary Vault.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useAppStore, useCloudAccess } from '../../../workbench';
import { DodiCardFigure } from './DodiCardFigure';

import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../../test-support/native-host';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

// The run records live in Vaults the native core has authorized.
let base = '';
beforeAll(() => {
  base = realpathSync(mkdtempSync(join(tmpdir(), 'sv-dodi-')));
  startNativeHost([base]);
});
afterAll(async () => {
  await stopNativeHost();
  rmSync(base, { recursive: true, force: true });
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const stamp = (ago: number) => new Date(Date.now() - ago * 1000).toISOString();
function vaultWith(runs: { id: string; title: string; state: string | null; completion?: string }[]) {
  const vault = mkdtempSync(join(base, 'vault-'));
  const flow = join(vault, '.sarvoketra/conduit/flow');
  const pending = join(vault, '.sarvoketra/conduit/pending');
  mkdirSync(flow, { recursive: true });
  mkdirSync(pending, { recursive: true });
  for (const r of runs) {
    writeFileSync(join(flow, `${r.id}.json`), JSON.stringify({
      schema_version: 3, run_id: r.id, capability_name: 'chat.turn', title: r.title, current_activity: null, result_summary: null,
      artifacts: [], steps: [], chat_filename: 'Chats/week.md', uses_project_boundary_snapshot: false,
      orchestration_state: r.state, orchestration_step: 1, completion_kind: r.completion ?? null, created_at: stamp(600), updated_at: stamp(5),
    }, null, 2));
    if (r.state === 'waiting_confirmation') {
      writeFileSync(join(pending, `${r.id}.json`), JSON.stringify({
        schema_version: 4, run_id: r.id, chat_filename: 'Chats/reading.md', step_n: 1, settled: [], carried: [], remaining: [],
        awaiting: { capability_id: 'sarv.vault.write', call_id: 'w1', arguments: { path: 'Reading.md' }, arguments_fingerprint: '{}' },
        finalize_without_tools: false, scope_snapshot: null, created_at: stamp(40),
      }, null, 2));
    }
  }
  return vault;
}

describe.skipIf(!nativeHostBinary())('the Dodi card', () => {
  let host: HTMLDivElement;
  afterEach(() => host.remove());
  const shown = async (vault: string) => {
    useAppStore.setState({ vaultPath: vault });
    useCloudAccess.setState({ apiKey: '' });
    host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    act(() => root.render(<DodiCardFigure />));
    const end = Date.now() + 5000;
    while (!host.querySelector('.card__figures[data-ready]') && Date.now() < end) {
      await act(() => new Promise((r) => setTimeout(r, 20)));
    }
    const out = { meta: host.querySelector('.card__meta')!.textContent, titles: [...host.querySelectorAll('.card__detail')].map((e) => e.textContent) };
    act(() => root.unmount());
    return out;
  };

  it('counts the running runs and those waiting for the user, with their titles', async () => {
    const vault = vaultWith([
      { id: 'a'.repeat(32), title: 'Plan the week', state: 'active' },
      { id: 'b'.repeat(32), title: 'Tidy the reading list', state: 'waiting_confirmation' },
      { id: 'c'.repeat(32), title: 'Summarize the meeting', state: null, completion: 'completed' },
    ]);
    expect(await shown(vault)).toEqual({ meta: '2 running · 1 waiting for you', titles: ['Tidy the reading list', 'Plan the week'] });
  });

  it('says nothing runs when only settled runs are recorded', async () => {
    const vault = vaultWith([{ id: 'c'.repeat(32), title: 'Summarize the meeting', state: null, completion: 'completed' }]);
    expect(await shown(vault)).toEqual({ meta: 'No tasks are running now', titles: [] });
  });
});
