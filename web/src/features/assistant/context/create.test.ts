import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';

vi.mock('../../../platform/ipc/bridge', () => import('../../../../test-support/native-host'));

import { stopNativeHost } from '../../../../test-support/native-host';
import { appendOnlyCreate, pluginRecordFs } from './fs';
import { tempVault } from './node-fs.testing';

describe('an append-only record created through the Vault door', () => {
  let v: ReturnType<typeof tempVault>;
  beforeEach(() => {
    v = tempVault();
  });
  afterEach(() => v.dispose());
  afterAll(() => stopNativeHost());

  it('has exactly one creator among concurrent ones, and the others read what it wrote', async () => {
    for (let round = 0; round < 10; round++) {
      const path = `${v.root}/.sarvoketra/context/receipt-${round}.json`;
      const outcomes = await Promise.all(
        ['A', 'B', 'C'].map((who) => appendOnlyCreate(pluginRecordFs, path, who, () => true).then((r) => ({ who, ...r }))),
      );
      const winners = outcomes.filter((o) => o.created);
      expect(winners).toHaveLength(1);
      const onDisk = readFileSync(path, 'utf8');
      expect(onDisk).toBe(winners[0].who);
      for (const o of outcomes.filter((x) => !x.created)) expect(o.existing).toBe(onDisk);
    }
  });

  it('refuses a loser whose record differs when the caller asks for the same bytes', async () => {
    const path = `${v.root}/records/r.json`;
    const results = await Promise.allSettled([appendOnlyCreate(pluginRecordFs, path, 'one'), appendOnlyCreate(pluginRecordFs, path, 'two')]);
    expect(results.filter((r) => r.status === 'fulfilled' && r.value.created)).toHaveLength(1);
    const lost = results.find((r) => r.status === 'rejected') as PromiseRejectedResult;
    expect(String(lost.reason)).toMatch(/append-only context record (raced|changed)/);
  });
});
