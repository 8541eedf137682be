// Picking a folder or a file of the Vault to add to a project: the rows come from
// the Vault's file manifest (a walk of the Vault when the manifest is empty),
// without hidden and program folders and without private folders, filtered as the
// user types and drawn as a virtual list. An open picker follows the manifest: a
// folder made while it is open (or just before, while the manifest was still
// being refreshed) joins its rows when the refreshed manifest is stored. The picker
// is drawn on the page's body, over the whole window, not inside the sidebar's
// sliding view.
import { useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useVirtualizer } from '@tanstack/react-virtual';
import { vaultAbsolute } from '../../base/paths';
import { compareByLocale, useT } from '../../platform/i18n';
import { isSanctumPath } from '../../platform/private-domain';
import { vaultFiles } from '../../platform/vault/vault-files';
import { projects as P, useVaultManifest } from '../../workbench';

export const SANCTUM_HIDDEN_DIRS = ['.git', '.trash', '.DS_Store', 'node_modules', '.stfolder', '.stversions', '.sarvoketra', '.sarvoketra_sys'];
export const FILE_SCAN_CAP = 6000;
const ROW_HEIGHT = 32;

export interface PickerRows {
  folders: string[];
  files: string[];
}

const hidden = (rel: string) => rel.split('/').some((seg) => seg.startsWith('.') || SANCTUM_HIDDEN_DIRS.includes(seg));

// The rows of the pickers from Vault-relative entries (folders marked): hidden,
// program and private entries left out, files capped, sorted by the interface's
// locale comparison.
export function pickerRows(vault: string, entries: Iterable<{ rel: string; isDir: boolean }>): PickerRows {
  const folders: string[] = [];
  const files: string[] = [];
  for (const e of entries) {
    if (!e.rel || hidden(e.rel) || isSanctumPath(vaultAbsolute(vault, e.rel))) continue;
    if (e.isDir) folders.push(e.rel);
    else if (files.length < FILE_SCAN_CAP) files.push(e.rel);
  }
  return { folders: folders.sort(compareByLocale), files: files.sort(compareByLocale) };
}

function* walkEntries(walk: Awaited<ReturnType<typeof vaultFiles.walk>>): Generator<{ rel: string; isDir: boolean }> {
  for (const f of walk.folders) {
    for (const n of f.names) {
      const isDir = n.endsWith('/');
      const name = isDir ? n.slice(0, -1) : n;
      yield { rel: f.path ? `${f.path}/${name}` : name, isDir };
    }
  }
}

export async function loadPickerRows(vault: string): Promise<PickerRows> {
  const listed = P.manifestOf(vault);
  if (listed) return pickerRows(vault, listed.map((e) => ({ rel: e.relativePath, isDir: e.isDir })));
  const walk = await vaultFiles.walk(vaultAbsolute(vault, '')).catch(() => null);
  return walk ? pickerRows(vault, walkEntries(walk)) : { folders: [], files: [] };
}

export function VaultPicker({ vault, kind, onPick, onCancel }: { vault: string; kind: 'folder' | 'file'; onPick(rel: string): void; onCancel(): void }) {
  const t = useT();
  const [rows, setRows] = useState<PickerRows | null>(null);
  const [filter, setFilter] = useState('');
  const list = useRef<HTMLDivElement>(null);
  const manifest = useVaultManifest((s) => s.entries);
  useEffect(() => {
    let live = true;
    void loadPickerRows(vault).then((r) => live && setRows(r));
    return () => {
      live = false;
    };
  }, [vault, manifest]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onCancel();
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onCancel]);
  const shown = useMemo(() => {
    const list = rows ? (kind === 'folder' ? rows.folders : rows.files) : [];
    const f = filter.toLowerCase();
    return list.filter((p) => (kind === 'folder' ? (p.split('/').pop() ?? p) : p).toLowerCase().includes(f));
  }, [rows, kind, filter]);
  const v = useVirtualizer({ count: shown.length, getScrollElement: () => list.current, estimateSize: () => ROW_HEIGHT, overscan: 10 });
  return createPortal(
    <div className="pj-dialog" role="dialog" aria-modal="true" onClick={onCancel}>
      <div className="pj-dialog__box pj-picker" onClick={(e) => e.stopPropagation()} id={`project-${kind}-picker`}>
        <div className="pj-dialog__title">{t(kind === 'folder' ? 'core.projects_pick_folder_title' : 'core.projects_pick_file_title')}</div>
        <input
          autoFocus
          className="pj-input"
          placeholder={t(kind === 'folder' ? 'core.projects_filter_folders' : 'core.projects_filter_files')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <div className="pj-picker__rows" ref={list}>
          {rows === null && <div className="pj-state">{t('core.projects_loading')}</div>}
          {rows !== null && shown.length === 0 && <div className="pj-state">{t(kind === 'folder' ? 'core.projects_no_folders' : 'core.projects_no_files')}</div>}
          {shown.length > 0 && (
            <div className="pj-picker__inner" style={{ height: v.getTotalSize() }}>
              {v.getVirtualItems().map((row) => {
                const p = shown[row.index];
                return (
                  <button
                    key={p}
                    className="pj-choice"
                    data-pick={p}
                    title={p}
                    style={{ transform: `translateY(${row.start}px)`, height: row.size, ...(kind === 'folder' ? { paddingLeft: 10 + 14 * (p.split('/').length - 1) } : {}) }}
                    onClick={() => onPick(p)}
                  >
                    {kind === 'folder' ? p.split('/').pop() : p}
                  </button>
                );
              })}
            </div>
          )}
        </div>
        <div className="pj-dialog__actions">
          <button className="btn btn--ghost" onClick={onCancel}>{t('core.projects_cancel')}</button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
