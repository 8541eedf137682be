// The sheet that adds files to a project, opened from the file tree, the editor's
// command menu and recall selections: pick a project or create one.
import { useEffect, useState } from 'react';
import { useT } from '../../platform/i18n';
import { projects as P, useAddToProjectStore, useAppStore, useCloudAccess } from '../../workbench';
import './projects.css';

export function AddToProjectSheet() {
  const t = useT();
  const request = useAddToProjectStore((s) => s.request);
  const close = useAddToProjectStore((s) => s.close);
  const vault = useAppStore((s) => s.vaultPath);
  const serverUrl = useCloudAccess((s) => s.serverUrl);
  const apiKey = useCloudAccess((s) => s.apiKey);
  const [list, setList] = useState<P.Project[] | null>(null);
  const [adding, setAdding] = useState(false);
  const [title, setTitle] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    if (!request || !vault) return;
    setMessage(null);
    setBusy(false);
    setAdding(false);
    setTitle('');
    void P.listProjects(vault).then(setList, () => setList([]));
  }, [request, vault]);
  useEffect(() => {
    if (!request) return;
    const key = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [request, close]);
  if (!request || !vault) return null;

  const run = async (work: (rels: string[]) => Promise<P.StampResult>) => {
    if (busy) return;
    setBusy(true);
    // The openers hand over files (a folder already expanded to the files below it).
    const r = await work(request.relPaths).catch(() => null);
    const ok = !!r && r.added > 0 && !!r.project;
    setMessage(ok ? t('core.projects_added', { title: r!.project!.title }) : t('core.projects_nothing_added'));
    setTimeout(close, ok ? 900 : 1400);
  };
  const settings = { serverUrl, apiKey };

  return (
    <div className="pj-dialog" role="dialog" aria-modal="true" onClick={close} id="add-to-project-sheet">
      <div className="pj-dialog__box pj-sheet" onClick={(e) => e.stopPropagation()}>
        <div className="pj-dialog__title">{t('core.projects_sheet_title')}</div>
        <div className="pj-note">{t('core.projects_sheet_files', { n: request.relPaths.length })}</div>
        {message ? (
          <div className="pj-sheet__message" id="add-to-project-result">{message}</div>
        ) : (
          <>
            {list?.length === 0 && <div className="pj-state">{t('core.projects_sheet_none')}</div>}
            {list?.map((p) => (
              <button key={p.id} className="pj-choice" disabled={busy} data-project={p.id} onClick={() => void run((rels) => P.addRelPathsToProject(vault, p.id, rels, request.via, settings))}>
                {p.title}
              </button>
            ))}
            {adding ? (
              <div className="pj-new">
                <input
                  autoFocus
                  className="pj-input"
                  placeholder={t('core.projects_new')}
                  value={title}
                  onChange={(e) => setTitle(e.target.value)}
                  onKeyDown={(e) => e.key === 'Enter' && void run((rels) => P.createProjectFromRelPaths(vault, title, rels, request.via, settings))}
                />
                <button className="btn btn--primary" disabled={busy} onClick={() => void run((rels) => P.createProjectFromRelPaths(vault, title, rels, request.via, settings))}>✓</button>
              </div>
            ) : (
              <button className="pj-add" onClick={() => setAdding(true)}>＋ {t('core.projects_new')}</button>
            )}
          </>
        )}
        <div className="pj-dialog__actions">
          <button className="btn btn--ghost" onClick={close}>{t('core.projects_cancel')}</button>
        </div>
      </div>
    </div>
  );
}
