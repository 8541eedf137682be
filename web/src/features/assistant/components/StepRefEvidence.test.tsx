import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { writeFileSync } from 'node:fs';
import { installTestHost } from '../../../../test-support/bridge-events';
import { tempVault } from '../context/node-fs.testing';
import { StepRefEvidenceList } from './StepRefEvidence';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('the evidence list', () => {
  let v: ReturnType<typeof tempVault>;
  let root: Root;
  let host: HTMLDivElement;
  let uninstall: () => void;
  let inspect: (path: string) => Promise<unknown>;

  beforeEach(() => {
    v = tempVault();
    writeFileSync(`${v.root}/a.md`, 'hello world');
    writeFileSync(`${v.root}/p.md`, 'private words');
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    uninstall = installTestHost(async (cmd, args) => {
      if (cmd !== 'vault_ref_inspect_for_ui') throw new Error(cmd);
      return inspect((args.request as { path: string }).path);
    });
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    uninstall();
    v.dispose();
  });

  // Until no row says it is still checking (bounded: a loaded machine answers slowly).
  const settle = async () => {
    for (let i = 0; i < 250 && host.textContent?.includes('Checking the current file…'); i++) {
      await act(async () => new Promise((r) => setTimeout(r, 20)));
    }
  };
  const rows = () => [...host.querySelectorAll('.evidence-row')];

  it('checks a reference on first expansion and shows the excerpt, a change or the private boundary', async () => {
    inspect = async (path) => {
      if (path === 'p.md') throw { error_code: 'SovereignDataViolation', message: 'Private Vault evidence is unavailable.' };
      return { revision: 'sha256:' + 'a'.repeat(64), content: 'hello world' };
    };
    const refs = [
      { path: 'a.md', revision: 'sha256:' + 'a'.repeat(16), locator: { kind: 'text' as const, char_range: [6, 11] as [number, number] } },
      { path: 'a.md', label: 'Old', revision: 'sha256:' + 'b'.repeat(64) },
      { path: 'p.md', label: 'Secret', revision: 'sha256:' + 'c'.repeat(64) },
    ];
    act(() => root.render(<StepRefEvidenceList refs={refs} totalCount={5} vaultPath={v.root} />));
    expect(rows()).toHaveLength(3);
    expect(host.textContent).toContain('2 more');
    for (const r of rows()) act(() => (r.querySelector('.evidence-head') as HTMLButtonElement).click());
    expect(host.textContent).toContain('Checking the current file…');
    await settle();
    const [a, b, c] = rows();
    expect(a.querySelector('.evidence-snippet')?.textContent).toBe('world');
    expect(b.textContent).toContain('This file was changed after that action.');
    expect(c.textContent).toContain('This detail is blocked by the private boundary.');
    expect(c.textContent).not.toContain('Secret');
    expect(c.textContent).not.toContain('p.md');
  });

  it('says when a step left nothing to review', () => {
    act(() => root.render(<StepRefEvidenceList vaultPath={v.root} />));
    expect(host.textContent).toBe('This action left no reviewable detail.');
    act(() => root.render(<StepRefEvidenceList vaultPath={v.root} dropped={2} />));
    expect(host.textContent).toBe('This detail is blocked by the private boundary.');
  });
});
