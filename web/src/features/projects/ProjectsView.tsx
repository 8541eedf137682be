// The projects tab: one card per project with its counts, a new-project field,
// rename and delete from a card's menu, and the open project's page. The tab's menus
// and dialogs are drawn on the page's body: inside the sidebar's view, which slides in
// with a transform, they would be placed in the moving view and jump when it stops.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../../platform/i18n';
import { Icon, PopupMenu } from '../../ui';
import { projects as P, useAppStore, useNewProjectRequest } from '../../workbench';
import { ProjectPage } from './ProjectPage';
import { useProjectsView } from './store';
import './projects.css';

export function ProjectsView() {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const { list, resolved, index, openId, load, open } = useProjectsView();
  const [adding, setAdding] = useState(false);
  // "New project" from the chat's pill opens the tab with its field ready.
  const asked = useNewProjectRequest((s) => s.pending);
  useEffect(() => {
    if (asked && useNewProjectRequest.getState().take()) {
      open(null);
      setAdding(true);
    }
  }, [asked, open]);
  const [title, setTitle] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<P.Project | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; project: P.Project } | null>(null);
  // The Markdown index follows file events once the list has loaded.
  const md = P.useProjectMdIndex(vault, { enabled: list !== null });
  useEffect(() => useProjectsView.setState({ index: md.index, refreshIndex: md.refresh }), [md.index, md.refresh]);

  useEffect(() => {
    if (!vault) return;
    void load(vault);
    return P.onProjectMembershipChanged(() => void load(vault));
  }, [vault, load]);

  const create = async () => {
    const name = title.trim();
    if (!vault || !name) return;
    await P.createAndSaveProject(vault, { title: name, now: new Date().toISOString() });
    setTitle('');
    setAdding(false);
    await load(vault);
  };

  const rename = async (p: P.Project, next: string) => {
    setRenaming(null);
    const name = next.trim();
    if (!vault || !name || name === p.title) return;
    try {
      await P.updateProject(vault, { ...p, title: name }, new Date().toISOString());
    } catch (e) {
      if (e instanceof Error && e.message === P.PROJECT_LEDGER_CONFLICT) console.warn('[MMC] 项目改名遇到并发版本，已重载最新账本');
      else throw e;
    }
    await load(vault);
  };

  const remove = async (p: P.Project) => {
    setDeleting(null);
    if (!vault) return;
    const fresh = index ?? (await P.loadProjectMdIndex(vault, await P.vaultMarkdownPaths(vault), { force: true }));
    await P.unstampMdFromProject(vault, p.id, fresh.get(p.id) ?? []);
    await P.deleteProject(vault, p.id);
    if (openId === p.id) open(null);
    await load(vault, { force: true });
  };

  const current = list?.find((p) => p.id === openId) ?? null;
  if (current && vault) return <ProjectPage key={current.id} vault={vault} project={current} onBack={() => open(null)} />;

  return (
    <div className="pj" id="projects-view">
      <div className="pj-head">
        <div className="pj-head__title">{t('core.projects_tab')}<span className="pj-count">{list ? list.length : '—'}</span></div>
      </div>
      <div className="pj-list">
        {list === null && <div className="pj-state">{t('core.projects_loading')}</div>}
        {list?.length === 0 && <div className="pj-state">{t('core.projects_none')}</div>}
        {list?.map((p) => {
          const docs = index ? (index.get(p.id)?.length ?? 0) : null;
          const files = resolved[p.id]?.allPaths.length ?? p.members.files.length;
          return (
            <div className="pj-card" key={p.id} data-project={p.id}>
              {renaming === p.id ? (
                <RenameField initial={p.title} onDone={(v) => void rename(p, v)} onCancel={() => setRenaming(null)} />
              ) : (
                <button className="pj-card__open" onClick={() => open(p.id)}>
                  <span className="pj-card__title">{p.title}</span>
                  <span className="pj-card__meta">{t('core.projects_meta', { crystals: docs === null ? '…' : docs, files })}</span>
                </button>
              )}
              <button
                className="icon-btn pj-card__menu"
                aria-label={t('core.projects_actions')}
                title={t('core.projects_actions')}
                onClick={(e) => setMenu({ x: e.clientX, y: e.clientY, project: p })}
              >
                <Icon name="more" size={16} />
              </button>
            </div>
          );
        })}
        {adding ? (
          <div className="pj-new">
            <input
              autoFocus
              className="pj-input"
              placeholder={t('core.projects_new')}
              value={title}
              onChange={(e) => setTitle(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void create();
                if (e.key === 'Escape') setAdding(false);
              }}
              id="new-project-title"
            />
            <button className="btn btn--primary" onClick={() => void create()} aria-label={t('core.projects_new')} id="new-project-create">
              <Icon name="check" size={14} />
            </button>
          </div>
        ) : (
          <button className="pj-add" onClick={() => setAdding(true)} id="new-project">＋ {t('core.projects_new')}</button>
        )}
      </div>
      {menu &&
        createPortal(
          <PopupMenu
            id="project-menu"
            x={menu.x}
            y={menu.y}
            onClose={() => setMenu(null)}
            items={[
              { id: 'rename', label: t('core.projects_rename'), run: () => setRenaming(menu.project.id) },
              { id: 'delete', label: t('core.projects_delete'), run: () => setDeleting(menu.project), danger: true },
            ]}
          />,
          document.body,
        )}
      {deleting && (
        <Confirm
          title={t('core.projects_delete_title')}
          body={t('core.projects_delete_body')}
          confirm={t('core.projects_delete')}
          cancel={t('core.projects_cancel')}
          onConfirm={() => void remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}

function RenameField({ initial, onDone, onCancel }: { initial: string; onDone(v: string): void; onCancel(): void }) {
  const [v, setV] = useState(initial);
  const done = useRef(false);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (commit) onDone(v);
    else onCancel();
  };
  return (
    <input
      autoFocus
      className="pj-input pj-card__rename"
      value={v}
      onChange={(e) => setV(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.key === 'Enter') finish(true);
        if (e.key === 'Escape') finish(false);
      }}
    />
  );
}

export function Confirm(props: { title: string; body: string; confirm: string; cancel: string; danger?: boolean; onConfirm(): void; onCancel(): void }) {
  const { onConfirm, onCancel } = props;
  const key = useCallback(
    (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Enter') onConfirm();
      if (e.key === 'Escape') onCancel();
    },
    [onConfirm, onCancel],
  );
  useEffect(() => {
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [key]);
  return createPortal(
    <div className="pj-dialog" role="dialog" aria-modal="true">
      <div className="pj-dialog__box">
        <div className="pj-dialog__title">{props.title}</div>
        <div className="pj-dialog__body">{props.body}</div>
        <div className="pj-dialog__actions">
          <button className="btn btn--ghost" onClick={onCancel}>{props.cancel}</button>
          <button className="btn btn--danger" onClick={onConfirm}>{props.confirm}</button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
