// Picking a folder or a file of the Vault to add to a project: the Vault scanned
// without its hidden and program folders and without private folders, filtered
// as the user types.
import { useEffect, useMemo, useState } from 'react';
import { vaultAbsolute, vaultRelative } from '../../base/paths';
import { useT } from '../../platform/i18n';
import { isSanctumPath } from '../../platform/private-domain';
import { vaultFiles } from '../../platform/vault/vault-files';

export const SANCTUM_HIDDEN_DIRS = ['.git', '.trash', '.DS_Store', 'node_modules', '.stfolder', '.stversions', '.sarvoketra', '.sarvoketra_sys'];
export const FILE_SCAN_CAP = 6000;

interface Rows {
  folders: string[];
  files: string[];
}

async function scanVault(vault: string): Promise<Rows> {
  const folders: string[] = [];
  const files: string[] = [];
  const walk = async (dir: string): Promise<void> => {
    let entries;
    try {
      entries = await vaultFiles.readDir(dir);
    } catch {
      return;
    }
    for (const e of entries) {
      if (files.length >= FILE_SCAN_CAP) return;
      if (e.name.startsWith('.') || SANCTUM_HIDDEN_DIRS.includes(e.name)) continue;
      const abs = `${dir}/${e.name}`;
      if (isSanctumPath(abs)) continue;
      const rel = vaultRelative(vault, abs);
      if (!rel) continue;
      if (e.isDirectory) {
        folders.push(rel);
        await walk(abs);
      } else if (e.isFile) {
        files.push(rel);
      }
    }
  };
  await walk(vaultAbsolute(vault, ''));
  const order = (a: string, b: string) => a.localeCompare(b);
  return { folders: folders.sort(order), files: files.sort(order) };
}

export function VaultPicker({ vault, kind, onPick, onCancel }: { vault: string; kind: 'folder' | 'file'; onPick(rel: string): void; onCancel(): void }) {
  const t = useT();
  const [rows, setRows] = useState<Rows | null>(null);
  const [filter, setFilter] = useState('');
  useEffect(() => {
    void scanVault(vault).then(setRows);
  }, [vault]);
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
  return (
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
        <div className="pj-picker__rows">
          {rows === null && <div className="pj-state">{t('core.projects_loading')}</div>}
          {rows !== null && shown.length === 0 && <div className="pj-state">{t(kind === 'folder' ? 'core.projects_no_folders' : 'core.projects_no_files')}</div>}
          {shown.map((p) => (
            <button
              key={p}
              className="pj-choice"
              data-pick={p}
              style={kind === 'folder' ? { paddingLeft: 10 + 14 * (p.split('/').length - 1) } : undefined}
              onClick={() => onPick(p)}
            >
              {kind === 'folder' ? p.split('/').pop() : p}
            </button>
          ))}
        </div>
        <div className="pj-dialog__actions">
          <button className="btn btn--ghost" onClick={onCancel}>{t('core.projects_cancel')}</button>
        </div>
      </div>
    </div>
  );
}
