// The conversation list of the chat panel: a search field over the titles, the
// date groups, arrow keys between rows, and per row pin, rename and delete.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useT } from '../../../platform/i18n';
import { Icon } from '../../../ui';
import { useChatPanel } from './panel-context';
import { deleteConversation, renameConversation, togglePinConversation } from '../chat-panel/history-actions';
import { useChatStore } from '../chat-panel/store';
import type { ChatMeta } from '../history/format';
import { modeLabel } from '../chat/models';
import { groupChatHistory, searchChatHistory } from '../history/search';

type RowMode = { filename: string; kind: 'rename' | 'delete' } | null;

function HistoryRow({ m, current, active, mode, setMode, onOpen }: {
  m: ChatMeta;
  current: boolean;
  active: boolean;
  mode: RowMode;
  setMode: (mode: RowMode) => void;
  onOpen: () => void;
}) {
  const t = useT();
  const [name, setName] = useState(m.title);
  const editing = mode?.filename === m.filename ? mode.kind : null;
  if (editing === 'rename') {
    return (
      <form
        className="chat-history__rename"
        onSubmit={(e) => {
          e.preventDefault();
          setMode(null);
          void renameConversation(m.filename, name);
        }}
      >
        <input className="input" autoFocus value={name} aria-label={t('chat.menu_rename')} onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.stopPropagation();
              setMode(null);
            }
          }} />
      </form>
    );
  }
  if (editing === 'delete') {
    return (
      <div className="chat-history__confirm" data-filename={m.filename}>
        <span className="chat-history__title">{t('chat.history_delete_confirm', { title: m.title })}</span>
        <button className="btn btn--danger chat-history__confirm-yes" onClick={() => {
          setMode(null);
          void deleteConversation(m.filename);
        }}>{t('chat.menu_delete')}</button>
        <button className="btn btn--ghost" onClick={() => setMode(null)}>{t('chat.cancel')}</button>
      </div>
    );
  }
  return (
    <div className={`chat-history__item${current ? ' chat-history__row--current' : ''}${active ? ' chat-history__item--active' : ''}`} data-filename={m.filename}>
      <button className="chat-history__row" onClick={onOpen} tabIndex={-1}>
        {m.pinned && <Icon name="lock" />}
        <span className="chat-history__title">{m.title}</span>
        <span className="chat-history__mode" data-mode={m.mode}>{modeLabel(m.mode, t)}</span>
      </button>
      <span className="chat-history__actions">
        <button className="icon-btn chat-history__pin" title={t(m.pinned ? 'chat.menu_unpin' : 'chat.menu_pin')} aria-label={t(m.pinned ? 'chat.menu_unpin' : 'chat.menu_pin')}
          onClick={() => void togglePinConversation(m.filename)}>
          <Icon name="lock" size={13} />
        </button>
        <button className="icon-btn chat-history__rename-btn" title={t('chat.menu_rename')} aria-label={t('chat.menu_rename')}
          onClick={() => {
            setName(m.title);
            setMode({ filename: m.filename, kind: 'rename' });
          }}>
          <Icon name="comment" size={13} />
        </button>
        <button className="icon-btn chat-history__delete" title={t('chat.menu_delete')} aria-label={t('chat.menu_delete')}
          onClick={() => setMode({ filename: m.filename, kind: 'delete' })}>
          <Icon name="close" size={13} />
        </button>
      </span>
    </div>
  );
}

export function ChatHistoryMenu({ onClose, focusSearch }: { onClose: () => void; focusSearch: number }) {
  const turns = useChatPanel();
  const t = useT();
  const list = useChatStore((s) => s.historyList);
  const current = useChatStore((s) => s.currentChatFilename);
  const [query, setQuery] = useState('');
  const [cursor, setCursor] = useState(0);
  const [mode, setMode] = useState<RowMode>(null);
  const search = useRef<HTMLInputElement>(null);
  const matches = useMemo(() => searchChatHistory(list, query), [list, query]);
  const groups = useMemo(() => groupChatHistory(matches, new Date()), [matches]);
  const flat = groups.flatMap((g) => g.items);
  useEffect(() => {
    search.current?.focus();
    search.current?.select();
  }, [focusSearch]);
  useEffect(() => setCursor(0), [query]);
  const open = (m: ChatMeta) => {
    onClose();
    void turns.openConversation(m.filename);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (flat.length) setCursor((c) => (c + (e.key === 'ArrowDown' ? 1 : flat.length - 1)) % flat.length);
    } else if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      e.preventDefault();
      if (flat[cursor]) open(flat[cursor]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  return (
    <div className="chat-history chat-history--list" role="menu" id="chat-history-menu">
      <input ref={search} className="input chat-history__search" id="chat-history-search" placeholder={t('chat.history_search')}
        value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={onKey} />
      {list.length === 0 ? (
        <div className="chat-history__empty">{t('chat.history_empty')}</div>
      ) : flat.length === 0 ? (
        <div className="chat-history__empty">{t('chat.history_no_match')}</div>
      ) : (
        groups.map((g) => (
          <div key={g.group} className="chat-history__group">
            <div className="chat-picker__group">{t(`chat.history_group_${g.group}`)}</div>
            {g.items.map((m) => (
              <HistoryRow key={m.filename} m={m} current={m.filename === current} active={flat[cursor]?.filename === m.filename}
                mode={mode} setMode={setMode} onOpen={() => open(m)} />
            ))}
          </div>
        ))
      )}
    </div>
  );
}
