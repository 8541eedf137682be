import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import {
  FacetContractError,
  facetMimeType,
  isFacetDiscoveryExcludedPath,
  parseFacetAsset,
  parseFacetRun,
  parseFacetTransaction,
  renderCheckedRecord,
  writeFacetRecord,
  type FacetAsset,
  type FacetRun,
  type FacetTransaction,
} from './records';

const T = '2026-12-27T09:00:00.000Z';
const A = 'fac_asset_0b0e5a34-8f6f-4d7c-9c3e-1c2d3e4f5a6b';
const R = 'fac_run_7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d';
const FP = `sha256:${'ab'.repeat(32)}`;

const asset = (over: Partial<FacetAsset> = {}): FacetAsset => ({
  schema: 'sarvoketra.facet.asset',
  schema_version: '0.1',
  asset_id: A,
  media_type: 'image',
  origin: 'discovered',
  content: { fingerprint: FP, byte_length: 12, mime_type: 'image/png' },
  location: { kind: 'vault_file', vault_relative_path: 'Pictures/a.png', status: 'available', observed_at: T },
  technical: { width: 640, height: 480 },
  lineage: { produced_by_run_id: null },
  created_at: T,
  updated_at: T,
  ...over,
});

const run = (over: Partial<FacetRun> = {}): FacetRun => ({
  schema: 'sarvoketra.facet.run',
  schema_version: '0.1',
  run_id: R,
  action: 'image.generate',
  status: 'draft',
  capability: { id: 'image.generate', version: null, manifest_digest: null },
  input_snapshot: { prompt: 'a lighthouse', retry_nonce: null, reference: null, context_refs: [], user_parameters: { aspect_ratio: 'auto' } },
  policy: { decision: 'pending', policy_ref: null },
  execution: { task_id: null, attempt: 0, model_used: null, fallback_taken: null, submitted_at: null, finished_at: null },
  output: { artifact_id: null, result_mime_type: null, result_byte_length: null, result_fingerprint: null, committed_asset_id: null, vault_relative_path: null },
  error: null,
  created_at: T,
  updated_at: T,
  ...over,
});

const tx = (over: Partial<FacetTransaction> = {}): FacetTransaction => ({
  schema: 'sarvoketra.facet.transaction',
  schema_version: '0.1',
  phase: 'run_created',
  last_safe_phase: 'run_created',
  run_id: R,
  task_id: null,
  staging_media_path: null,
  final_media_path: null,
  asset_id: A,
  result_meta: null,
  error: null,
  created_at: T,
  updated_at: T,
  ...over,
});

const codeOf = (f: () => unknown): string | null => {
  try {
    f();
    return null;
  } catch (e) {
    return e instanceof FacetContractError ? e.code : `not a contract error: ${String(e)}`;
  }
};

describe('record round trips', () => {
  it('writes then parses each record back to itself, unknown keys kept and keys ordered', () => {
    const withExtra = { ...asset(), zeta: 1, alpha: { b: 2, a: 1 } };
    const text = renderCheckedRecord(withExtra);
    expect(parseFacetAsset(text)).toEqual(withExtra);
    expect(text.indexOf('asset_id')).toBeLessThan(text.indexOf('media_type'));
    expect(text.indexOf('updated_at')).toBeLessThan(text.indexOf('alpha'));
    expect(text.indexOf('alpha')).toBeLessThan(text.indexOf('zeta'));
    expect(text.endsWith('---\n')).toBe(true);
    expect(parseFacetRun(renderCheckedRecord(run()))).toEqual(run());
    const meta = { contract_version: '0.1', mime_type: 'image/png', byte_length: 9, sha256: 'c'.repeat(64), model_used: 'm', fallback_taken: false, capability_version: '1', policy_decision: 'allow', policy_ref: 'p' };
    expect(parseFacetTransaction(renderCheckedRecord(tx({ result_meta: meta })))).toEqual(tx({ result_meta: meta }));
  });

  it('keeps a body, trimmed with one newline, and an empty body empty', () => {
    expect(writeFacetRecord(asset(), '  note \n\n')).toMatch(/---\nnote\n$/);
    expect(writeFacetRecord(asset(), '')).toMatch(/---\n$/);
  });

  it('round trips any prompt text and any valid dimensions (property)', () => {
    fc.assert(
      fc.property(fc.string(), fc.option(fc.integer({ min: 0, max: 100000 })), (prompt, width) => {
        const r = run({ input_snapshot: { ...run().input_snapshot, prompt } });
        expect(parseFacetRun(renderCheckedRecord(r)).input_snapshot.prompt).toBe(prompt);
        const a = asset({ technical: { width, height: width } });
        expect(parseFacetAsset(renderCheckedRecord(a)).technical.width).toBe(width);
      }),
    );
  });

  it('never renders a refused record', () => {
    expect(() => renderCheckedRecord(asset({ origin: 'generated' }))).toThrow(FacetContractError);
    expect(() => renderCheckedRecord({ ...run(), status: 'bogus' as never })).toThrow(/INVALID_ENUM/);
  });
});

describe('record edge cases', () => {
  const withVersion = (v: string) => renderCheckedRecord(asset()).replace("schema_version: \"0.1\"", `schema_version: ${v}`);
  it.each([
    ['1.0', 'UNSUPPORTED_SCHEMA_MAJOR'],
    ['"1.0"', 'UNSUPPORTED_SCHEMA_MAJOR'],
    ['"0.2.7"', null],
    ['0.3', null],
    ['"0.x"', 'INVALID_SCHEMA_VERSION'],
    ['"0"', 'INVALID_SCHEMA_VERSION'],
    ['true', 'INVALID_SCHEMA_VERSION'],
  ])('schema_version %s gives %s', (v, code) => {
    expect(codeOf(() => parseFacetAsset(withVersion(v)))).toBe(code);
  });

  it.each([
    ['generated without its run', asset({ origin: 'generated' }), 'MISSING_GENERATED_LINEAGE'],
    ['discovered with a run', asset({ lineage: { produced_by_run_id: R } }), 'INVALID_GENERATED_LINEAGE'],
    ['generated with a bad run id', asset({ origin: 'generated', lineage: { produced_by_run_id: 'fac_run_x' } }), 'INVALID_RUN_ID'],
    ['generated with its run', asset({ origin: 'generated', lineage: { produced_by_run_id: R } }), null],
    ['absolute path', asset({ location: { ...asset().location, vault_relative_path: '/etc/a.png' } }), 'ABSOLUTE_OR_TRAVERSAL_PATH'],
    ['drive path', asset({ location: { ...asset().location, vault_relative_path: 'C:/a.png' } }), 'ABSOLUTE_OR_TRAVERSAL_PATH'],
    ['traversal', asset({ location: { ...asset().location, vault_relative_path: 'a\\..\\b.png' } }), 'ABSOLUTE_OR_TRAVERSAL_PATH'],
    ['upper-case fingerprint', asset({ content: { ...asset().content, fingerprint: FP.toUpperCase() } }), 'INVALID_FINGERPRINT'],
    ['negative length', asset({ content: { ...asset().content, byte_length: -1 } }), 'INVALID_BYTE_LENGTH'],
    ['bad time', asset({ created_at: 'yesterday' }), 'INVALID_TIMESTAMP'],
    ['upper-case UUID id', asset({ asset_id: A.toUpperCase().replace('FAC_ASSET_', 'fac_asset_') }), null],
    ['bad id', asset({ asset_id: 'fac_asset_1' }), 'INVALID_ASSET_ID'],
    ['wrong schema', { ...asset(), schema: 'sarvoketra.facet.run' } as unknown as FacetAsset, 'WRONG_SCHEMA'],
  ])('Asset: %s', (_name, record, code) => {
    expect(codeOf(() => parseFacetAsset(writeFacetRecord(record)))).toBe(code);
  });

  const ref = { role: 'reference' as const, asset_id: A, content_fingerprint: FP, mime_type: 'image/png' };
  it.each([
    ['a reference', { ...ref }, null],
    ['a path in the reference', { ...ref, source_path: 'Pictures/a.png' }, 'PATH_IN_RUN_SNAPSHOT'],
    ['a location in the reference', { ...ref, Location: 'x' }, 'PATH_IN_RUN_SNAPSHOT'],
    ['a null path field', { ...ref, source_path: null }, null],
  ])('Run: %s', (_name, reference, code) => {
    const r = run({ input_snapshot: { ...run().input_snapshot, reference } });
    expect(codeOf(() => parseFacetRun(writeFacetRecord(r)))).toBe(code);
  });

  it('refuses a Run whose context references are not a list', () => {
    const r = run({ input_snapshot: { ...run().input_snapshot, context_refs: 'x' as never } });
    expect(codeOf(() => parseFacetRun(writeFacetRecord(r)))).toBe('INVALID_CONTEXT_REFS');
  });

  it('refuses a Transaction with a bad sha256 in its metadata', () => {
    const meta = { contract_version: '0.1', mime_type: 'image/png', byte_length: 9, sha256: 'C'.repeat(64), model_used: 'm', fallback_taken: false, capability_version: '1', policy_decision: 'allow', policy_ref: 'p' };
    expect(codeOf(() => parseFacetTransaction(writeFacetRecord(tx({ result_meta: meta }))))).toBe('INVALID_SHA256');
  });

  it.each([
    ['a.PNG', 'image/png'],
    ['dir.v/b.JpEg', 'image/jpeg'],
    ['clip.m4v', 'video/mp4'],
    ['clip.mov', 'video/quicktime'],
    ['.png', null],
    ['png.', null],
    ['notes.md', null],
  ])('media type of %s is %s', (path, mime) => {
    expect(facetMimeType(path)).toBe(mime);
  });

  it('never discovers a path with a dot segment', () => {
    expect(isFacetDiscoveryExcludedPath('.sarvoketra/facet/cache/staging/x.png')).toBe(true);
    expect(isFacetDiscoveryExcludedPath('a/.hidden/b.png')).toBe(true);
    expect(isFacetDiscoveryExcludedPath('a/b.png')).toBe(false);
  });
});
