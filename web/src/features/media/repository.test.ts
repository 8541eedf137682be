// The repository against the real native core (the headless command host) on a
// temporary Vault: records, discovery identity, import and references.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nativeHostBinary, startNativeHost, stopNativeHost } from '../../../test-support/native-host';
import { clearSanctumRoots, setSanctumRoots } from '../../platform/private-domain';
import { engine, replaceEngine } from '../../workbench';
import { nativeFacetPort } from './native';
import { FacetError, FacetVaultRepository, safeImportName, validateVaultRoot, type FacetImportPort } from './repository';
import { assetRecordPath, parseFacetAsset } from './records';

vi.mock('../../platform/ipc/bridge', () => import('../../../test-support/native-host'));

// A tiny valid PNG (1 × 1), with a byte to vary its content.
function png(variant = 0): Buffer {
  const b = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' + '1f15c4890000000d49444154789c6360f8cfc0f01f0005ff02fe' + 'a7357c6e0000000049454e44ae426082', 'hex');
  return Buffer.concat([b, Buffer.from([variant])]);
}

let vault = '';
let outside = '';
beforeAll(() => {
  vault = realpathSync(mkdtempSync(join(tmpdir(), 'sv-media-')));
  outside = realpathSync(mkdtempSync(join(tmpdir(), 'sv-media-out-')));
  if (nativeHostBinary()) startNativeHost([vault]);
  setSanctumRoots([join(vault, 'Private')], vault);
});
afterAll(async () => {
  clearSanctumRoots();
  await stopNativeHost();
  rmSync(vault, { recursive: true, force: true });
  rmSync(outside, { recursive: true, force: true });
});

const put = (rel: string, bytes: Buffer) => {
  mkdirSync(join(vault, rel, '..'), { recursive: true });
  writeFileSync(join(vault, rel), bytes);
};

describe.skipIf(!nativeHostBinary())('FacetVaultRepository on the native core', () => {
  it('opens one authority session for concurrent callers and a new one after revocation', async () => {
    const repo = new FacetVaultRepository(vault, nativeFacetPort);
    const [a, b] = await Promise.all([repo.vaultAuthoritySession(), repo.vaultAuthoritySession()]);
    expect(a).toBe(b);
    await repo.revokeVaultAuthority();
    await expect(nativeFacetPort.observeFile(a, { vaultRelativePath: 'x.png' })).rejects.toBeTruthy();
    expect(await repo.vaultAuthoritySession()).not.toBe(a);
    const aborted = new AbortController();
    aborted.abort();
    await expect(repo.vaultAuthoritySession(aborted.signal)).rejects.toMatchObject({ code: 'FACET_MEDIA_CANCELLED' });
  });

  it('keeps an Asset id across a rename and moves one Asset per content', async () => {
    const repo = new FacetVaultRepository(vault, nativeFacetPort);
    put('Pictures/sun.png', png(1));
    const first = await repo.discover({ vaultRelativePath: 'Pictures/sun.png', mimeType: 'image/png' });
    expect(first.deduplicated).toBe(false);
    expect(first.asset.content.fingerprint).toMatch(/^sha256:[0-9a-f]{64}$/);
    const stored = parseFacetAsset(readFileSync(join(vault, assetRecordPath(first.asset.asset_id)), 'utf8'));
    expect(stored).toEqual(first.asset);

    renameSync(join(vault, 'Pictures/sun.png'), join(vault, 'Pictures/sunrise.png'));
    const moved = await repo.discover({ vaultRelativePath: 'Pictures/sunrise.png', mimeType: 'image/png' });
    expect(moved).toMatchObject({ deduplicated: true, asset: { asset_id: first.asset.asset_id, location: { vault_relative_path: 'Pictures/sunrise.png' } } });

    copyFileSync(join(vault, 'Pictures/sunrise.png'), join(vault, 'Pictures/copy.png'));
    const copy = await repo.discover({ vaultRelativePath: 'Pictures/copy.png', mimeType: 'image/png' });
    expect(copy.asset.asset_id).toBe(first.asset.asset_id);
    const again = await repo.discover({ vaultRelativePath: 'Pictures/copy.png', mimeType: 'image/png', width: 1, height: 1 });
    expect(again).toMatchObject({ deduplicated: true, asset: { technical: { width: 1, height: 1 } } });

    // A second repository (a later opening) reads the same facts from the Vault.
    const later = new FacetVaultRepository(vault, nativeFacetPort);
    expect((await later.listAssets()).map((a) => a.asset_id)).toContain(first.asset.asset_id);
    expect(readdirSync(join(vault, '.sarvoketra/facet/assets')).length).toBe(1);
  });

  it('prepares a reference only for an unchanged, shared image, and refuses a private one before reading it', async () => {
    const repo = new FacetVaultRepository(vault, nativeFacetPort);
    put('Refs/ok.png', png(2));
    put('Private/secret.png', png(3));
    const ok = (await repo.discover({ vaultRelativePath: 'Refs/ok.png', mimeType: 'image/png' })).asset;
    const wire = await repo.resolveReferenceWire(ok.asset_id);
    expect(wire).toMatchObject({ asset_id: ok.asset_id, filename: 'ok.png', mime_type: 'image/png' });
    expect(Buffer.from(wire.data_base64, 'base64').equals(png(2))).toBe(true);

    const secret = (await repo.discover({ vaultRelativePath: 'Private/secret.png', mimeType: 'image/png' })).asset;
    const read = vi.fn(engine('private-domain').readBytesForCloud);
    const restore = replaceEngine('private-domain', { readBytesForCloud: read });
    await expect(repo.resolveReferenceWire(secret.asset_id)).rejects.toMatchObject({ code: 'REFERENCE_PRIVATE' });
    expect(read).not.toHaveBeenCalled();
    restore();

    clearSanctumRoots(); // roots not known: everything counts as private
    await expect(repo.resolveReferenceWire(ok.asset_id)).rejects.toMatchObject({ code: 'REFERENCE_PRIVATE' });
    setSanctumRoots([join(vault, 'Private')], vault);

    writeFileSync(join(vault, 'Refs/ok.png'), png(9));
    await expect(repo.resolveReferenceWire(ok.asset_id)).rejects.toMatchObject({ code: 'REFERENCE_CONTENT_CHANGED' });
  });

  it('imports a picked file once under its marked safe name and reuses it for the same request', async () => {
    const picked = join(outside, '..evening: sky.png');
    writeFileSync(picked, png(4));
    let picks = 0;
    const port: FacetImportPort = {
      pick: async () => {
        picks++;
        return picked;
      },
      stat: async () => ({ isFile: true, isSymlink: false, size: png(4).length }),
      copyIntoVault: async (s, t) => copyFileSync(s, t),
    };
    const repo = new FacetVaultRepository(vault, nativeFacetPort, undefined, port);
    const first = await repo.importIntoVault({ target: 'library', requestId: 'import-1' });
    expect(first).toMatchObject({ kind: 'imported', reused: false, mimeType: 'image/png' });
    const rel = (first as { vaultRelativePath: string }).vaultRelativePath;
    expect(rel).toMatch(/^SARVOKETRA\/Vorir\/Imported\/_evening_ sky\.facet-[0-9a-f]{24}\.png$/);
    const second = await repo.importIntoVault({ target: 'library', requestId: 'import-1' });
    expect(second).toMatchObject({ kind: 'imported', reused: true, vaultRelativePath: rel });
    expect(picks).toBe(1);
    const big = await new FacetVaultRepository(vault, nativeFacetPort, undefined, { ...port, stat: async () => ({ isFile: true, isSymlink: false, size: 11 * 1024 * 1024 }) })
      .importIntoVault({ target: 'create_reference', requestId: 'import-2' });
    expect(big).toMatchObject({ kind: 'failed', code: 'REFERENCE_TOO_LARGE' });
    const none = await new FacetVaultRepository(vault, nativeFacetPort, undefined, { ...port, pick: async () => null }).importIntoVault({ target: 'library', requestId: 'import-3' });
    expect(none).toEqual({ kind: 'cancelled' });
  });

  it('writes nothing for a refused record', async () => {
    const repo = new FacetVaultRepository(vault, nativeFacetPort);
    const before = readdirSync(join(vault, '.sarvoketra/facet/assets')).length;
    const bad = { ...(await repo.listAssets())[0], asset_id: 'fac_asset_0b0e5a34-8f6f-4d7c-9c3e-000000000000', origin: 'generated' as const };
    await expect(repo.writeAsset(bad)).rejects.toMatchObject({ code: 'MISSING_GENERATED_LINEAGE' });
    expect(readdirSync(join(vault, '.sarvoketra/facet/assets')).length).toBe(before);
  });
});

describe('Vault roots and names', () => {
  it.each([
    ['', 'FACET_INVALID_VAULT_ROOT'],
    ['relative/vault', 'FACET_VAULT_ROOT_MUST_BE_ABSOLUTE'],
    ['/home/u/Vault/.sarvoketra', 'FACET_VAULT_ROOT_POINTS_TO_INTERNAL_DIRECTORY'],
    ['/home/u/Vault/.SMART-ENV/', 'FACET_VAULT_ROOT_POINTS_TO_INTERNAL_DIRECTORY'],
  ])('root %j gives %s', (root, code) => {
    expect(() => validateVaultRoot(root)).toThrow(FacetError);
    try {
      validateVaultRoot(root);
    } catch (e) {
      expect((e as FacetError).code).toBe(code);
    }
  });
  it('normalizes a Windows root', () => {
    expect(validateVaultRoot(' C:\\Users\\u\\Vault\\ ')).toBe('C:/Users/u/Vault');
  });
  it.each([
    ['a<b>:c.png', 'a_b__c.png'],
    ['..two dots.png', '_two dots.png'],
    ['', 'imported-media'],
  ])('safe name of %j is %j', (name, safe) => {
    expect(safeImportName(name)).toBe(safe);
  });
});
