// The project pill of the composer row: the open conversation's project (or none)
// and its scope. Its menu switches the scope, binds the conversation to one of the
// Vault's projects, opens the projects tab to make a new one, or unbinds it. Moving
// a conversation that already has messages asks first.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon, useDismiss } from '../../../ui';
import { projects as P, requestNewProject, useAppStore } from '../../../workbench';
import { NO_PROJECT, useChatStore } from '../chat-panel/store';
import { useChatPanel } from './panel-context';

const MENU_MARGIN = 6;

export function ProjectPill() {
  const t = useT();
  const turns = useChatPanel();
  const vault = useAppStore((s) => s.vaultPath);
  const binding = useChatStore((s) => s.projectBinding);
  const hasMessages = useChatStore((s) => s.messages.some((m) => m.content.trim() !== ''));
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<P.Project[] | null>(null);
  const [asking, setAsking] = useState<string | null | undefined>(undefined);
  const box = useRef<HTMLSpanElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = useCallback(() => {
    setOpen(false);
    setAsking(undefined);
  }, []);
  useDismiss(box, open, close);
  const md = P.useProjectMdIndex(vault, { enabled: open });

  // A conversation of another Vault never carries its project over.
  const lastVault = useRef(vault);
  useEffect(() => {
    if (lastVault.current !== vault && useChatStore.getState().currentChatFilename === null) useChatStore.getState().setProjectBinding(NO_PROJECT);
    lastVault.current = vault;
  }, [vault]);

  const bound = binding.ids[0] ?? null;
  // The projects: for the bound project's title, and afresh each time the menu opens.
  useEffect(() => {
    if (!vault || (!bound && !open)) return;
    let live = true;
    setList(null);
    void P.listProjects(vault)
      .catch(() => [] as P.Project[])
      .then((l) => live && setList(l));
    return () => {
      live = false;
    };
  }, [vault, bound, open]);

  // Kept inside the window.
  useLayoutEffect(() => {
    const el = menu.current;
    if (!open || !el) return;
    el.style.transform = '';
    const r = el.getBoundingClientRect();
    let dx = 0;
    let dy = 0;
    if (r.right > window.innerWidth - MENU_MARGIN) dx = window.innerWidth - MENU_MARGIN - r.right;
    if (r.left + dx < MENU_MARGIN) dx = MENU_MARGIN - r.left;
    if (r.top < MENU_MARGIN) dy = MENU_MARGIN - r.top;
    if (dx || dy) el.style.transform = `translate(${dx}px, ${dy}px)`;
  }, [open, list, asking]);

  const title = bound ? (list ? (list.find((p) => p.id === bound)?.title ?? bound) : t('shell.chat_project_loading')) : t('shell.chat_project_none');

  const apply = (id: string | null) => {
    close();
    void turns.changeProjectBinding({ ids: id ? [id] : [], scope: id ? binding.scope : 'only' });
  };
  const choose = (id: string | null) => {
    if (id === bound) return close();
    if (hasMessages) setAsking(id);
    else apply(id);
  };
  const docs = (p: P.Project) => (md.ready ? md.crystalMembersFor(p.id).length : p.members.files.length);

  return (
    <span className="project-pill" ref={box}>
      <button className="chat-pill chat-pill--project" id="chat-project-pill" aria-haspopup="menu" aria-expanded={open} data-project={bound ?? ''} onClick={() => (open ? close() : setOpen(true))}>
        <span className="project-pill__title">{title}</span>
        {bound && <span className="project-pill__scope">{t(binding.scope === 'all' ? 'shell.chat_project_scope_all' : 'shell.chat_project_scope_only')}</span>}
      </button>
      {open && (
        <div className="project-pill__menu" role="menu" ref={menu} onKeyDown={(e) => e.key === 'Escape' && close()}>
          {asking !== undefined ? (
            <div className="project-pill__confirm" role="alertdialog">
              <div className="project-pill__confirm-title">{t('chat.chat_move_title')}</div>
              <div className="project-pill__confirm-body">{t('chat.chat_move_body')}</div>
              <div className="project-pill__confirm-actions">
                <button className="btn btn--ghost" onClick={() => setAsking(undefined)}>{t('chat.chat_move_cancel')}</button>
                <button className="btn btn--primary" id="chat-project-move-confirm" autoFocus onClick={() => apply(asking)}>{t('chat.chat_move_confirm')}</button>
              </div>
            </div>
          ) : (
            <>
              {bound && (
                <div className="project-pill__scopes" role="group">
                  {(['only', 'all'] as const).map((scope) => (
                    <button
                      key={scope}
                      className={`project-pill__scope-btn${binding.scope === scope ? ' project-pill__scope-btn--on' : ''}`}
                      role="menuitemradio"
                      aria-checked={binding.scope === scope}
                      data-scope={scope}
                      onClick={() => {
                        close();
                        if (scope !== binding.scope) void turns.changeProjectBinding({ ids: binding.ids, scope });
                      }}
                    >
                      {t(scope === 'all' ? 'shell.chat_project_scope_all' : 'shell.chat_project_scope_only')}
                    </button>
                  ))}
                </div>
              )}
              {list === null && <div className="project-pill__loading">{t('shell.chat_project_loading')}</div>}
              {(list ?? []).map((p, i) => (
                <button
                  key={p.id}
                  className={`chat-history__row${p.id === bound ? ' project-pill__row--on' : ''}`}
                  role="menuitemradio"
                  aria-checked={p.id === bound}
                  data-project={p.id}
                  autoFocus={i === 0 && !bound}
                  onClick={() => choose(p.id)}
                >
                  <span className="chat-history__title">{p.title}</span>
                  <span className="project-pill__docs">{t('shell.chat_project_docs', { n: docs(p) })}</span>
                  {p.id === bound && <Icon name="check" size={13} />}
                </button>
              ))}
              <button
                className="chat-history__row project-pill__new"
                role="menuitem"
                onClick={() => {
                  close();
                  requestNewProject();
                  useAppStore.getState().setSidebarOpen(true);
                }}
              >
                <span className="chat-history__title">{t('shell.chat_project_new')}</span>
              </button>
              <button className={`chat-history__row${bound ? '' : ' project-pill__row--on'}`} role="menuitemradio" aria-checked={!bound} data-project="" onClick={() => choose(null)}>
                <span className="chat-history__title">{t('shell.chat_project_none')}</span>
                {!bound && <Icon name="check" size={13} />}
              </button>
            </>
          )}
        </div>
      )}
    </span>
  );
}
