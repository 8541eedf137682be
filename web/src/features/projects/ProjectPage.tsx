// One project: what the assistant answers from (its documents and attachments,
// the missing ones struck through), the conversations run in it, and adding
// members from the Vault or by dropping files.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { baseName, vaultAbsolute } from '../../base/paths';
import { useT } from '../../platform/i18n';
import { isSanctumPath } from '../../platform/private-domain';
import { Icon } from '../../ui';
import { plugins } from '../../platform/ipc';
import { DROP_PRIORITY, projects as P, service, useAppStore, useCloudAccess, useDropZone } from '../../workbench';
import { Confirm } from './ProjectsView';
import { VaultPicker } from './Pickers';
import { MemberDetail } from './MemberDetail';
import { ConversationMenu } from './ConversationMenu';
import { projectsForMember, useProjectsView } from './store';

type Dialog =
  | { kind: 'rename'; s: P.SessionBrief }
  | { kind: 'move'; s: P.SessionBrief }
  | { kind: 'remove'; s: P.SessionBrief }
  | { kind: 'delete'; s: P.SessionBrief };

export function ProjectPage({ vault, project, onBack }: { vault: string; project: P.Project; onBack(): void }) {
  const t = useT();
  const { list, index, load } = useProjectsView();
  const serverUrl = useCloudAccess((s) => s.serverUrl);
  const apiKey = useCloudAccess((s) => s.apiKey);
  const settings = { serverUrl, apiKey };
  const page = useRef<HTMLDivElement>(null);
  const [resolved, setResolved] = useState<P.ResolvedMembership | null>(null);
  const [derived, setDerived] = useState(0);
  const [sessions, setSessions] = useState<P.SessionBrief[]>([]);
  const [picking, setPicking] = useState<'folder' | 'file' | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [working, setWorking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [member, setMember] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; s: P.SessionBrief } | null>(null);
  const docs = index?.get(project.id) ?? [];

  const refresh = useCallback(async () => {
    const fresh = (await P.readProject(vault, project.id)) ?? project;
    setResolved(await P.resolveProjectMembersForDisplay(vault, fresh).catch(() => ({ files: [], allPaths: [], missingFiles: [], blockedByPrivate: 0 })));
    setSessions(await P.listProjectSessions(vault, project.id));
  }, [vault, project]);
  useEffect(() => void refresh(), [refresh]);

  useEffect(() => {
    const derive = service('derived-crystals');
    const paths = [...docs, ...(resolved?.allPaths ?? [])];
    if (!derive || paths.length === 0) return setDerived(0);
    let live = true;
    void P.vaultMarkdownPaths(vault)
      .then((md) => derive({ vaultPath: vault, relPaths: paths, basenameCounts: P.markdownBasenameCounts(md) }))
      .then(
        (r) => live && setDerived(r.paths.length),
        () => live && setDerived(0),
      );
    return () => {
      live = false;
    };
  }, [vault, docs.join('\n'), resolved]); // eslint-disable-line react-hooks/exhaustive-deps

  const afterAdd = async () => {
    await load(vault, { force: true });
    await refresh();
  };
  const add = async (paths: string[], via: P.ProvenanceVia) => {
    if (paths.length === 0) return;
    await P.addRelPathsToProject(vault, project.id, paths, via, settings);
    await afterAdd();
  };
  const pickFolder = async (rel: string) => {
    setPicking(null);
    if (rel === '') return;
    await add((await P.expandFolderToMembers(vault, vaultAbsolute(vault, rel))).paths, 'folder');
  };
  const dropped = async (absolutePaths: string[]) => {
    const rels: string[] = [];
    for (const abs of absolutePaths) {
      const rel = P.toVaultRelativeMember(abs, vault);
      if (rel !== null) {
        if (!isSanctumPath(abs)) rels.push(rel);
        continue;
      }
      try {
        rels.push(await P.landExternalFile(vault, abs));
      } catch (e) {
        console.warn('[project import] blob failed:', e);
      }
    }
    await add(rels, 'drag');
  };
  useDropZone({
    ref: page,
    priority: DROP_PRIORITY.project,
    onDrop: (paths) => {
      setDragging(false);
      void dropped(paths);
    },
    onOver: () => setDragging(true),
    onLeave: () => setDragging(false),
  });

  const removeFile = async (path: string) => {
    const fresh = await P.readProject(vault, project.id);
    if (!fresh) return;
    try {
      await P.updateProject(vault, { ...fresh, members: P.removeFileMember(fresh.members, path) }, new Date().toISOString());
    } catch (e) {
      if (e instanceof Error && e.message === P.PROJECT_LEDGER_CONFLICT) console.warn('[MMC] 项目成员写入遇到并发版本，已重载最新账本');
    }
    await afterAdd();
  };
  const removeDoc = async (path: string) => {
    await P.unstampMdFromProject(vault, project.id, [path], settings);
    await afterAdd();
  };

  const act = async (work: () => Promise<unknown>, after?: { reopen?: string; deleted?: string }) => {
    if (working) return;
    setWorking(true);
    setFailure(null);
    setDialog(null);
    try {
      await work();
      // The chat panel follows a change to the conversation it shows.
      const chat = service('chat-conversation');
      if (chat && after?.deleted && chat.current() === after.deleted) chat.startNew();
      const changed = after?.reopen ?? after?.deleted;
      if (chat && changed) await chat.reopen(changed);
    } catch (e) {
      setFailure(t('core.projects_action_failed', { error: e instanceof Error ? e.message : String(e) }));
    } finally {
      setWorking(false);
      setSessions(await P.listProjectSessions(vault, project.id));
    }
  };

  const via = (path: string) => {
    const p = project.provenance?.[path];
    if (!p) return path;
    return `${t(p.by === 'you' ? 'core.projects_by_you' : 'core.projects_by_system')} · ${t(`core.projects_via_${p.via}`)}`;
  };
  const others = (path: string) => projectsForMember(list ?? [], index, path).filter((p) => p.id !== project.id).length;
  const files = resolved?.allPaths ?? [];
  const missing = resolved?.missingFiles ?? [];

  const row = (path: string, kind: 'doc' | 'file') => (
    <li className={`pj-row pj-row--${project.provenance?.[path]?.by === 'system' ? 'system' : 'you'}`} key={`${kind}:${path}`} data-member={path}>
      <button className="pj-row__open" onClick={() => setMember(path)}>
        <span className="pj-row__name">{baseName(path)}</span>
        <span className="pj-row__via">{via(path)}</span>
      </button>
      {others(path) > 0 && <span className="pj-chip">{t('core.projects_in_more', { n: others(path) })}</span>}
      <button className="btn btn--ghost btn--small" onClick={() => void (kind === 'doc' ? removeDoc(path) : removeFile(path))}>{t('core.projects_remove')}</button>
    </li>
  );

  if (member !== null) {
    return <MemberDetail vault={vault} path={member} others={projectsForMember(list ?? [], index, member).filter((p) => p.id !== project.id)} onBack={() => setMember(null)} />;
  }

  return (
    <div className={`pj pj-page${dragging ? ' pj-page--drop' : ''}`} id="project-page" data-project={project.id} ref={page}>
      <div className="pj-head">
        <button className="pj-back" onClick={onBack}>
          <Icon name="back" size={14} /> {t('core.projects_back')} · {project.title}
        </button>
        {resolved === null || index === null ? (
          <div className="pj-state">{t('core.projects_loading')}</div>
        ) : (
          <div className="pj-summary" id="project-summary">
            {t('core.projects_summary', { crystals: docs.length, files: files.length })}
            {derived > 0 && <div className="pj-summary__more">{t('core.projects_summary_derived', { count: derived })}</div>}
          </div>
        )}
        <div className="pj-adders">
          <button className="btn btn--ghost" onClick={() => setPicking('folder')} id="project-add-folder">＋ {t('core.projects_add_folder')}</button>
          <button className="btn btn--ghost" onClick={() => setPicking('file')} id="project-pick-file">＋ {t('core.projects_pick_file')}</button>
        </div>
        <div className="pj-hint">{t('core.projects_hint')}</div>
      </div>
      <div className="pj-list">
        {failure && <div className="pj-state pj-state--bad">{failure}</div>}
        {working && <div className="pj-state">{t('core.projects_working')}</div>}
        <Group title={t('core.projects_documents')} count={docs.length}>
          {docs.map((p) => row(p, 'doc'))}
        </Group>
        <Group title={t('core.projects_attachments')} count={files.length + missing.length}>
          {files.map((p) => row(p, 'file'))}
          {missing.map((p) => (
            <li className="pj-row pj-row--missing" key={`missing:${p}`} data-missing={p}>
              <span className="pj-row__name">{baseName(p)}</span>
              <span className="pj-tag">{t('core.projects_missing')}</span>
              <button className="btn btn--ghost btn--small" onClick={() => void removeFile(p)}>{t('core.projects_remove')}</button>
            </li>
          ))}
        </Group>
        {docs.length + files.length + missing.length === 0 && resolved && <div className="pj-state">{t('core.projects_no_members')}</div>}
        {(resolved?.blockedByPrivate ?? 0) > 0 && <div className="pj-note">{t('core.projects_private_out', { count: resolved!.blockedByPrivate })}</div>}
        <Group title={t('core.projects_conversations')} count={sessions.length}>
          {sessions.length === 0 && <li className="pj-state">{t('core.projects_no_conversations')}</li>}
          {sessions.map((s) => (
            <li
              className="pj-row pj-row--session"
              key={s.filename}
              data-session={s.filename}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ x: e.clientX, y: e.clientY, s });
              }}
            >
              <button className="pj-row__open" onClick={() => void service('chat-conversation')?.open(s.filename)}>
                <span className="pj-row__name">{s.pinned ? '📌 ' : ''}{s.title}</span>
                <span className="pj-row__via">{s.created.slice(0, 10)} · {t('core.projects_turns', { n: Math.ceil(s.messageCount / 2) })}</span>
              </button>
              <button
                className="btn btn--ghost btn--small pj-row__more"
                aria-label={t('core.projects_conv_actions')}
                title={t('core.projects_conv_actions')}
                disabled={working}
                onClick={(e) => {
                  const r = e.currentTarget.getBoundingClientRect();
                  setMenu({ x: r.left, y: r.bottom, s });
                }}
              >
                ⋯
              </button>
            </li>
          ))}
        </Group>
      </div>
      {menu && (
        <ConversationMenu
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            { id: 'pin', label: t(menu.s.pinned ? 'core.projects_unpin' : 'core.projects_pin'), run: () => void act(() => P.toggleProjectSessionPin(vault, menu.s.filename), { reopen: menu.s.filename }) },
            { id: 'rename', label: t('core.projects_rename'), run: () => setDialog({ kind: 'rename', s: menu.s }) },
            { id: 'move', label: t('core.projects_move'), run: () => setDialog({ kind: 'move', s: menu.s }) },
            { id: 'remove', label: t('core.projects_remove_conv'), run: () => setDialog({ kind: 'remove', s: menu.s }) },
            { id: 'open', label: t('core.projects_open_record'), run: () => useAppStore.getState().openFile(vaultAbsolute(vault, `${P.HISTORY_DIR}/${menu.s.filename}`)) },
            { id: 'reveal', label: t('core.projects_reveal'), run: () => void plugins.opener.revealItemInDir(vaultAbsolute(vault, `${P.HISTORY_DIR}/${menu.s.filename}`)).catch((e: unknown) => setFailure(t('core.projects_action_failed', { error: e instanceof Error ? e.message : String(e) }))) },
            { id: 'delete', label: t('core.projects_delete_chat'), danger: true, run: () => setDialog({ kind: 'delete', s: menu.s }) },
          ]}
        />
      )}
      {picking && (
        <VaultPicker
          vault={vault}
          kind={picking}
          onCancel={() => setPicking(null)}
          onPick={(rel) => {
            if (picking === 'folder') void pickFolder(rel);
            else {
              setPicking(null);
              void add([rel], 'pick');
            }
          }}
        />
      )}
      {dialog?.kind === 'remove' && (
        <Confirm
          title={t('core.projects_remove_title')}
          body={t('core.projects_remove_body', { title: dialog.s.title, project: project.title })}
          confirm={t('core.projects_remove')}
          cancel={t('core.projects_cancel')}
          onConfirm={() => void act(() => P.moveProjectSessionMembership(vault, dialog.s.filename, project.id, null), { reopen: dialog.s.filename })}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'delete' && (
        <Confirm
          title={t('core.projects_delete_conv_title')}
          body={t('core.projects_delete_conv_body', { title: dialog.s.title })}
          confirm={t('core.projects_delete')}
          cancel={t('core.projects_cancel')}
          onConfirm={() => void act(() => P.deleteProjectSession(vault, dialog.s.filename), { deleted: dialog.s.filename })}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'rename' && (
        <RenameDialog
          initial={dialog.s.title}
          onSave={(title) => void act(() => P.renameProjectSession(vault, dialog.s.filename, title), { reopen: dialog.s.filename })}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'move' && createPortal(
        <div className="pj-dialog" role="dialog" aria-modal="true">
          <div className="pj-dialog__box">
            <div className="pj-dialog__title">{t('core.projects_move_title')}</div>
            {(list ?? []).filter((p) => p.id !== project.id).length === 0 && <div className="pj-dialog__body">{t('core.projects_move_none')}</div>}
            {(list ?? [])
              .filter((p) => p.id !== project.id)
              .map((p) => (
                <button key={p.id} className="pj-choice" onClick={() => void act(() => P.moveProjectSessionMembership(vault, dialog.s.filename, project.id, p.id), { reopen: dialog.s.filename })}>
                  {p.title}
                </button>
              ))}
            <div className="pj-dialog__actions">
              <button className="btn btn--ghost" onClick={() => setDialog(null)}>{t('core.projects_cancel')}</button>
            </div>
          </div>
        </div>,
        document.body,
      )}
    </div>
  );
}

function Group({ title, count, children }: { title: string; count: number; children: React.ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <section className="pj-group">
      <button className="pj-group__head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <Icon name="chevron" size={12} className={open ? 'pj-chevron--open' : ''} />
        <span>{title}</span>
        <span className="pj-count">{count}</span>
      </button>
      {open && <ul className="pj-rows">{children}</ul>}
    </section>
  );
}

function RenameDialog({ initial, onSave, onCancel }: { initial: string; onSave(v: string): void; onCancel(): void }) {
  const t = useT();
  const [v, setV] = useState(initial);
  return createPortal(
    <div className="pj-dialog" role="dialog" aria-modal="true">
      <div className="pj-dialog__box">
        <div className="pj-dialog__title">{t('core.projects_rename_conv_title')}</div>
        <input
          autoFocus
          className="pj-input"
          value={v}
          onChange={(e) => setV(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && v.trim()) onSave(v);
            if (e.key === 'Escape') onCancel();
          }}
        />
        <div className="pj-dialog__actions">
          <button className="btn btn--ghost" onClick={onCancel}>{t('core.projects_cancel')}</button>
          <button className="btn btn--primary" disabled={!v.trim()} onClick={() => onSave(v)}>{t('core.projects_save')}</button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
