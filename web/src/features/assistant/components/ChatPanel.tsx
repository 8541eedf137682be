// The chat panel: the open conversation, its answers as they stream, step lines,
// produced outputs and confirmation cards, the composer, and the conversation list.
import { vaultAbsolute, vaultRoot } from '../../../base/paths';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type RefObject } from 'react';
import { useT } from '../../../platform/i18n';
import { plugins } from '../../../platform/ipc';
import { isOpenableLink, renderAnswerHtml } from '../../../platform/render/markdown';
import { EmptyState, Icon } from '../../../ui';
import { ModelPill } from './ModelPill';
import { DROP_PRIORITY, propSlot, sidePanelFor, slot, useAppStore, useCloudAccess, useDropZone } from '../../../workbench';
import { buildConfirmationView, type ConfirmOption } from '../loop/confirmation';
import { formatNarrativeAction } from '../steps/lines';
import { draftKey, useChatStore, type PanelMessage, type PendingConfirm } from '../chat-panel/store';
import { isHtmlArtifactPath } from '../html/artifact';
import { HtmlOutputCard } from './HtmlOutputCard';
import { ANSWER_REF_RULES } from '../answer/refs';
import { useAnswerRefs } from './AnswerRefs';
import { AnswerCitations } from './AnswerCitations';
import { DecisionCard } from './DecisionCard';
import { AtlasMenuSection } from './AtlasMenuSection';
import { AnswerTail, growBlocks, type StreamBlocks } from './AnswerTail';
import { useStickToBottom } from './stickToBottom';
import { inputPolicy, createChatPanelController, type ChatPanelController } from '../chat-panel/controller';
import { ChatPanelContext, useChatPanel } from './panel-context';
import { deleteCurrentChat, renameCurrentChat, togglePinCurrentChat } from '../chat-panel/history-actions';
import { addDroppedFiles } from '../chat-panel/attachments';
import { ChatHistoryMenu } from './ChatHistoryMenu';
import { ComposerAddPanel } from './ComposerAddPanel';
import { MessageAttachments, type AssetRef } from './MessageAttachments';
import { ProjectPill } from './ProjectPill';
import { ModePill } from './ModePill';
import { CHAT_ORDINAL_OPEN_EVENT, ORDINAL_HIGHLIGHT_MS, messageAtOrdinal, narrativePoints, parseChatOrdinalRequest } from '../chat-panel/ordinal';
import { VoiceButton } from './VoiceButton';

function ConfirmCard({ messageId, card }: { messageId: string; card: PendingConfirm }) {
  const turns = useChatPanel();
  const t = useT();
  const view = useMemo(() => buildConfirmationView(card.awaiting, card.replacedChars), [card.awaiting, card.replacedChars]);
  const settled = card.settled;
  const done = settled && (settled.decision === 'approve' || settled.decision === 'save_as_new');
  const head = !settled
    ? t('chat.confirm_head')
    : view.isWrite
      ? t(done ? 'chat.confirm_head_done' : 'chat.confirm_head_skipped')
      : t(done ? 'chat.confirm_head_action_done' : 'chat.confirm_head_action_skipped');
  return (
    <div className={`confirm-card${settled ? ' confirm-card--settled' : ''}`} data-confirm-kind={view.kind}>
      <div className="confirm-card__head">
        <Icon name={settled ? 'check' : 'alert'} />
        <span>{head}</span>
      </div>
      <div className="confirm-card__question">{t(view.questionKey)}</div>
      <div className="confirm-card__target">
        {view.folder && <span className="confirm-card__folder">{view.folder}/</span>}
        <span className="confirm-card__name">{view.name}</span>
      </div>
      <ul className="confirm-card__facts">
        {view.facts.map((f) => (
          <li key={f.key} className={f.warning ? 'confirm-card__fact--warn' : undefined}>
            {t(f.key, f.values)}
          </li>
        ))}
        {view.detail && <li>{t(view.detail.key, view.detail.values)}</li>}
        <li className="confirm-card__location">{t(view.location)}</li>
      </ul>
      {settled ? (
        <div className="confirm-card__done">
          {t(done ? 'chat.confirm_done_yes' : view.isWrite ? 'chat.confirm_done_no' : 'chat.confirm_action_done_no', { label: t(settled.labelKey) })}
        </div>
      ) : (
        <>
          <div className="confirm-card__options">
            {view.options.map((o: ConfirmOption) => (
              <button
                key={o.letter}
                className={`btn ${o.letter === 'A' ? 'btn--primary' : 'btn--ghost'}${o.risky ? ' confirm-card__risky' : ''}`}
                data-option={o.decision}
                onClick={() => void turns.settleConfirmation(messageId, o)}
              >
                <span className="confirm-card__letter">{o.letter}</span>
                {t(o.labelKey)}
              </button>
            ))}
          </div>
          <div className="confirm-card__foot">{t(view.isWrite ? 'chat.confirm_foot' : 'chat.confirm_foot_action')}</div>
        </>
      )}
    </div>
  );
}

const Block = memo(function Block({ text, imageLabel }: { text: string; imageLabel: string }) {
  const html = useMemo(() => renderAnswerHtml(text, imageLabel, ANSWER_REF_RULES), [text, imageLabel]);
  return <div dangerouslySetInnerHTML={{ __html: html }} />;
});

// The finished blocks of a streaming answer: rendered again only when one is added.
const Blocks = memo(function Blocks({ blocks, imageLabel }: { blocks: string[]; imageLabel: string }) {
  return blocks.map((b, i) => <Block key={i} text={b} imageLabel={imageLabel} />);
});

const PHASE_KEYS: Record<string, string> = {
  thinking: 'chat.thinking_phase_thinking',
  routing: 'chat.thinking_phase_routing',
  connecting: 'chat.thinking_phase_connecting',
  processing_voice: 'chat.processing_voice',
};

// What a waiting answer is doing: its phase (a status phase shows the service's text),
// and the seconds it has waited once they pass 2.
function WaitingPhase({ message }: { message: PanelMessage }) {
  const t = useT();
  const [since] = useState(() => Date.now());
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - since) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [since]);
  const phase = message.currentPhase ?? 'thinking';
  const status = message.statusPhases?.filter((p) => p.phase === phase).pop();
  const label = PHASE_KEYS[phase] ? t(PHASE_KEYS[phase]) : status?.content || phase;
  return (
    <div className="chat-answer__phase" data-phase={phase}>
      <span className="chat-dots" aria-hidden="true" />
      <span className="chat-answer__phase-label">{label}</span>
      {seconds > 2 && <span className="chat-answer__seconds">{t('chat.thinking_seconds', { seconds })}</span>}
    </div>
  );
}

const Answer = memo(function Answer({ message }: { message: PanelMessage }) {
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  const openFile = useAppStore((s) => s.openFile);
  const imageLabel = t('chat.load_image');
  const split = useRef<StreamBlocks | null>(null);
  const blocks = useMemo(() => (split.current = message.isStreaming ? growBlocks(split.current, message.content) : null), [message.content, message.isStreaming]);
  const refs = useAnswerRefs();
  const renderTail = useCallback((text: string) => renderAnswerHtml(text, imageLabel, ANSWER_REF_RULES), [imageLabel]);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    if (refs.onClick(target)) {
      e.preventDefault();
      return;
    }
    const gate = target.closest('button.answer-image-gate') as HTMLButtonElement | null;
    if (gate) {
      const src = gate.getAttribute('data-remote-src');
      if (src) {
        const img = document.createElement('img');
        img.src = src;
        img.alt = gate.textContent ?? '';
        img.className = 'answer-image';
        gate.replaceWith(img);
      }
      return;
    }
    const a = target.closest('a');
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute('href') ?? '';
    if (isOpenableLink(href)) void plugins.opener.openUrl(href).catch(() => undefined);
    else if (href.startsWith('file:') && vault) {
      const path = decodeURIComponent(href.replace(/^file:\/\//, ''));
      if (path.startsWith(`${vaultRoot(vault)}/`)) openFile(path);
    }
  };
  const routed = message.statusPhases?.filter((p) => p.phase === 'routing' && p.content).pop();
  return (
    <div className="chat-answer">
      {routed && !message.isStreaming && <div className="chat-answer__routed">↳ {routed.content}</div>}
      {message.thinkingContent && (
        <details className="chat-thinking" open={message.isStreaming && !message.content ? true : undefined}>
          <summary>{t('chat.reasoning')}</summary>
          <div className="chat-thinking__text">{message.thinkingContent}</div>
        </details>
      )}
      {message.content ? (
        <div className="chat-answer__text markdown" onClick={onClick} onMouseOver={refs.onMouseOver} onMouseOut={refs.onMouseOut}>
          {blocks ? (
            <>
              <Blocks blocks={blocks.done} imageLabel={imageLabel} />
              <AnswerTail key={blocks.done.length} text={blocks.tail} render={renderTail} />
            </>
          ) : (
            <Block text={message.content} imageLabel={imageLabel} />
          )}
        </div>
      ) : message.isStreaming && !(message.pendingDecision && !message.pendingDecision.selection) ? (
        <WaitingPhase message={message} />
      ) : null}
      {(message.narrativeActions?.length ?? 0) > 0 && (
        <ul className="chat-steps">
          {message.narrativeActions!.map((a) => {
            const { label, meta } = formatNarrativeAction(a, t);
            return (
              <li key={a.id} className={`chat-step${a.status === 'error' ? ' chat-step--error' : ''}`}>
                <Icon name={a.status === 'error' ? 'alert' : 'check'} />
                <span className="chat-step__label">{label}</span>
                {meta && <span className="chat-step__meta">{meta}</span>}
              </li>
            );
          })}
        </ul>
      )}
      {(message.artifacts?.length ?? 0) > 0 && (
        <div className="chat-outputs">
          {message.artifacts!.map((o) =>
            isHtmlArtifactPath(o.path) ? (
              <HtmlOutputCard key={o.path} output={o} vault={vault} />
            ) : (
            <button
              key={o.path}
              className="chat-output"
              onClick={() => vault && openFile(vaultAbsolute(vault, o.path))}
            >
              <Icon name={o.kind === 'audio' ? 'audio' : o.kind === 'image' ? 'facet' : 'file'} />
              <span className="chat-output__label">{o.label}</span>
              <span className="chat-output__ready">{t('sidebar.flow_output_ready')}</span>
            </button>
            ),
          )}
        </div>
      )}
      {refs.card}
      {(message.providerCitations?.length ?? 0) > 0 && <AnswerCitations citations={message.providerCitations!} />}
      {message.pendingDecision && <DecisionCard messageId={message.id} state={message.pendingDecision} />}
      {message.pendingConfirm && <ConfirmCard messageId={message.id} card={message.pendingConfirm} />}
      {!message.isStreaming && message.content && <AnswerActions message={message} />}
    </div>
  );
});

// Whether a confirmation waits: asked by every answer's actions on each change of the
// list (each frame of a streaming answer), worked out once per list.
let waitsFor: PanelMessage[] | null = null;
let waits = false;
function confirmationWaits(messages: PanelMessage[]): boolean {
  if (messages !== waitsFor) {
    waitsFor = messages;
    waits = messages.some((m) => m.pendingConfirm && !m.pendingConfirm.settled);
  }
  return waits;
}

function AnswerActions({ message }: { message: PanelMessage }) {
  const turns = useChatPanel();
  const t = useT();
  const active = useAppStore((s) => s.activeFile);
  const waiting = useChatStore((s) => confirmationWaits(s.messages));
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(message.content);
    } catch {
      const area = document.createElement('textarea');
      area.value = message.content;
      document.body.appendChild(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 1200);
  };
  return (
    <div className="chat-answer__actions">
      <button className="chat-link-btn" onClick={() => void copy()}>
        {copied ? t('chat.copied') : t('chat.copy')}
      </button>
      <button className="chat-link-btn" onClick={() => turns.continueAsNewInstruction(message.id)}>
        {t('chat.continue_as_new')}
      </button>
      <button
        className="chat-link-btn chat-insert"
        disabled={!active || waiting}
        title={active ? undefined : t('chat.answer_insert_needs_document')}
        onClick={() => void turns.insertAnswerIntoDocument(message.id)}
      >
        {t('chat.answer_insert')}
      </button>
    </div>
  );
}

function ChatMenu({ onClose }: { onClose: () => void }) {
  const turns = useChatPanel();
  const t = useT();
  const meta = useChatStore((s) => s.historyList.find((m) => m.filename === s.currentChatFilename));
  const title = useChatStore((s) => s.currentChatTitle);
  const vault = useAppStore((s) => s.vaultPath);
  const filename = useChatStore((s) => s.currentChatFilename);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(title);
  const act = (fn: () => unknown) => () => {
    onClose();
    void fn();
  };
  return (
    <div className="chat-history chat-menu" role="menu">
      {renaming ? (
        <form
          className="chat-menu__rename"
          onSubmit={(e) => {
            e.preventDefault();
            onClose();
            void renameCurrentChat(name);
          }}
        >
          <input className="input" autoFocus value={name} onChange={(e) => setName(e.target.value)} aria-label={t('chat.menu_rename')} />
        </form>
      ) : (
        <>
          <button className="chat-history__row" onClick={() => setRenaming(true)}>{t('chat.menu_rename')}</button>
          <button className="chat-history__row" onClick={act(togglePinCurrentChat)}>{t(meta?.pinned ? 'chat.menu_unpin' : 'chat.menu_pin')}</button>
          <button className="chat-history__row" onClick={act(turns.openCurrentChatInEditor)}>{t('chat.menu_open_in_editor')}</button>
          <button className="chat-history__row" onClick={act(turns.duplicateCurrentChat)}>{t('chat.menu_duplicate')}</button>
          {vault && filename && <AtlasMenuSection vault={vault} filename={filename} />}
          <button className="chat-history__row chat-menu__danger" onClick={act(deleteCurrentChat)}>{t('chat.menu_delete')}</button>
        </>
      )}
    </div>
  );
}

const UNSENT = /<!-- sarvoketra:unsent ([a-z:0-9,]+) -->\s*$/;

function UserBubble({ content }: { content: string }) {
  const t = useT();
  const m = UNSENT.exec(content);
  let text = m ? content.slice(0, m.index).trimEnd() : content;
  // The leading lines that reference picked notes and folders show as chips.
  const refs: string[] = [];
  const assets: AssetRef[] = [];
  for (;;) {
    const line = /^(?:(!?)\[([^\]\n]*)\]\(<([^>\n]*)>\)|\[((?:▸[^,\]\n]+(?:, )?)+)\])(?:\n|$)/.exec(text);
    if (!line) break;
    if (line[3]?.startsWith('assets/')) assets.push({ label: line[2], file: line[3].slice('assets/'.length), image: line[1] === '!' });
    else refs.push(...(line[2] !== undefined ? [line[2]] : line[4].split(', ').map((f) => f.replace(/^▸/, ''))));
    text = text.slice(line[0].length);
  }
  const notes = m
    ? m[1].split(',').map((pair) => pair.split(':')).filter(([k, n]) => ['sanctum', 'oversize', 'unreadable'].includes(k) && Number(n) > 0)
    : [];
  return (
    <div className="chat-msg__bubble">
      <MessageAttachments assets={assets} />
      {refs.length > 0 && (
        <div className="chat-msg__refs">
          {refs.map((r, i) => (
            <span key={i} className="chat-chip">
              <Icon name="file" />
              {r.replace(/^🎙 /, '')}
            </span>
          ))}
        </div>
      )}
      {text}
      {notes.map(([kind, count]) => (
        <div key={kind} className="chat-msg__unsent">{t(`chat.unsent_${kind}`, { count: Number(count) })}</div>
      ))}
    </div>
  );
}

const MessageRow = memo(function MessageRow({ m, editable }: { m: PanelMessage; editable: boolean }) {
  const t = useT();
  const turns = useChatPanel();
  return m.role === 'user' ? (
    <div className="chat-msg chat-msg--user" data-message-id={m.id}>
      {editable && (
        <button className="icon-btn chat-msg__edit" aria-label={t('chat.edit_message')} title={t('chat.edit_message')} onClick={turns.editLastUserMessage}>
          <Icon name="comment" />
        </button>
      )}
      <UserBubble content={m.content} />
    </div>
  ) : (
    <div className={`chat-msg chat-msg--assistant${m.isStreaming ? ' chat-msg--streaming' : ''}`} data-message-id={m.id}>
      <Answer message={m} />
    </div>
  );
});

function lastUserIndex(messages: PanelMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'user') return i;
  return -1;
}

const MessageList = memo(function MessageList({ streaming, lastUser }: { streaming: boolean; lastUser: number }) {
  const messages = useChatStore((s) => s.messages);
  return messages.map((m, i) => <MessageRow key={m.id} m={m} editable={!streaming && m.role === 'user' && i === lastUser} />);
});

// The narrative rail beside the list (drawn by whichever feature fills the slot).
function NarrativeRailSlot({ list, visible }: { list: RefObject<HTMLDivElement | null>; visible: boolean }) {
  const Rail = propSlot('chat-narrative-rail');
  const messages = useChatStore((s) => s.messages);
  const points = useMemo(() => narrativePoints(messages), [messages]);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  useEffect(() => setScroller(list.current), [list]);
  if (!Rail) return null;
  return <Rail points={points} scroller={scroller} visible={visible} />;
}

// Jumps to a message by ordinal, in this conversation or (first opened) in the one a
// reference names, when it is in the list.
function useOrdinalJumps(turns: ChatPanelController, list: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    let timer = 0;
    const onOpen = (e: Event) => {
      const req = parseChatOrdinalRequest((e as CustomEvent).detail);
      if (!req) return;
      void (async () => {
        if (req.kind === 'chat_ordinal' && req.chat_filename !== useChatStore.getState().currentChatFilename) {
          if (!useChatStore.getState().historyList.some((m) => m.filename === req.chat_filename)) await turns.refreshHistoryList();
          if (!useChatStore.getState().historyList.some((m) => m.filename === req.chat_filename)) return;
          await turns.openConversation(req.chat_filename);
          await new Promise((r) => requestAnimationFrame(r));
        }
        const m = messageAtOrdinal(useChatStore.getState().messages, req.ordinal);
        const el = m ? list.current?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(m.id)}"]`) : null;
        if (!el) return;
        el.scrollIntoView({ block: 'center', behavior: 'smooth' });
        list.current?.querySelectorAll('.chat-msg--highlight').forEach((x) => x.classList.remove('chat-msg--highlight'));
        el.classList.add('chat-msg--highlight');
        window.clearTimeout(timer);
        timer = window.setTimeout(() => el.classList.remove('chat-msg--highlight'), ORDINAL_HIGHLIGHT_MS);
      })();
    };
    window.addEventListener(CHAT_ORDINAL_OPEN_EVENT, onOpen);
    return () => {
      window.removeEventListener(CHAT_ORDINAL_OPEN_EVENT, onOpen);
      window.clearTimeout(timer);
    };
  }, [turns, list]);
}

export function ChatPanel({ controller }: { controller?: ChatPanelController }) {
  // One controller per panel: the feature's entry hands in the window's; a panel made alone makes its own.
  const [turns] = useState(() => controller ?? createChatPanelController());
  const t = useT();
  const vault = useAppStore((s) => s.vaultPath);
  // The panel reads only what it shows of the list, so a streaming answer's frames
  // render the list alone.
  const hasMessages = useChatStore((s) => s.messages.length > 0);
  const streaming = useChatStore((s) => s.messages.some((m) => m.isStreaming));
  const lastUser = useChatStore((s) => lastUserIndex(s.messages));
  const canSend = useChatStore((s) => inputPolicy(s.messages).canSend);
  const title = useChatStore((s) => s.currentChatTitle);
  const indicator = useChatStore((s) => s.memoryIndicator);
  const filename = useChatStore((s) => s.currentChatFilename);
  const historyOpen = useChatStore((s) => s.isHistoryOpen);
  const key = draftKey(vault, filename);
  const draft = useChatStore((s) => s.drafts[key] ?? '');
  const [composing, setComposing] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const selected = useChatStore((s) => s.selectedItems);
  const panel = useRef<HTMLDivElement>(null);
  useDropZone({ ref: panel, priority: DROP_PRIORITY.chat, onDrop: (paths) => void addDroppedFiles(paths, useAppStore.getState().vaultPath) });
  // Ctrl/Cmd+F in the panel opens the conversation search.
  const [searchFocus, setSearchFocus] = useState(0);
  const onPanelKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      useChatStore.getState().setHistoryOpen(true);
      setSearchFocus((n) => n + 1);
    }
  };

  const apiKey = useCloudAccess((s) => s.apiKey);
  // The working / calibrating switch, drawn only while the chat is the panel in front (the
  // calibration page draws its own).
  const inFront = useAppStore((s) => sidePanelFor(s.activePanel)?.id === 'chat');
  const ModeSwitch = slot('chat-mode-switch');
  useEffect(() => {
    void turns.refreshHistoryList();
    void turns.recoverPendingTurn();
    const onFocus = () => void turns.refreshHistoryList();
    const onVisible = () => {
      if (document.visibilityState === 'visible') void turns.recoverPendingTurn();
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [vault, apiKey]);

  const follow = useStickToBottom(list, `${filename ?? ''}\u0000${lastUser}`);
  useOrdinalJumps(turns, list);

  const send = () => {
    const text = draft;
    if (!text.trim()) return;
    // The controller clears the draft once the message goes; a refused one stays.
    void turns.sendChatMessage(text);
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !composing && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  return (
    <ChatPanelContext.Provider value={turns}>
    <div className="assistant chat" id="assistant-panel" ref={panel} onKeyDown={onPanelKey}>
      <header className="assistant__head chat__head">
        <Icon name="spark" />
        <span className="chat__title" id="chat-title">{hasMessages ? title : t('chat.title')}</span>
        {inFront && ModeSwitch && <ModeSwitch />}
        <button className="icon-btn" id="chat-history-toggle" title={t('chat.history')} aria-label={t('chat.history')} onClick={() => useChatStore.getState().setHistoryOpen(!historyOpen)}>
          <Icon name="list" />
        </button>
        <button className="icon-btn" id="chat-new" title={t('chat.new_chat')} aria-label={t('chat.new_chat')} onClick={() => turns.newConversationInPanel()}>
          <Icon name="plus" />
        </button>
        {filename && (
          <button className="icon-btn" id="chat-menu-toggle" title={t('chat.menu')} aria-label={t('chat.menu')} onClick={() => setMenuOpen(!menuOpen)}>
            <Icon name="more" />
          </button>
        )}
        {historyOpen && <ChatHistoryMenu focusSearch={searchFocus} onClose={() => useChatStore.getState().setHistoryOpen(false)} />}
        {menuOpen && filename && <ChatMenu onClose={() => setMenuOpen(false)} />}
      </header>
      <div className="chat__stage">
        <div className="assistant__body chat__body" ref={list}>
          {!hasMessages ? (
            <EmptyState icon="spark" title={t('chat.empty_title')} body={t('chat.empty_body')} />
          ) : (
            <div className="chat__messages" ref={follow}>
              <MessageList streaming={streaming} lastUser={lastUser} />
            </div>
          )}
        </div>
        {hasMessages && <NarrativeRailSlot list={list} visible={inFront} />}
      </div>
      {indicator && <div className="chat__indicator" id="chat-indicator">{indicator}</div>}
      {selected.length > 0 && (
        <div className="chat-chips">
          {selected.map((i) => (
            <span key={i.path} className="chat-chip">
              <Icon name={i.type === 'folder' ? 'folder' : 'file'} />
              {i.name}
              <button className="chat-chip__x" aria-label={t('chat.remove')} onClick={() => useChatStore.getState().removeSelectedItem(i.path)}>×</button>
            </span>
          ))}
        </div>
      )}
      {pickerOpen && <ComposerAddPanel onClose={() => setPickerOpen(false)} />}
      <div className="chat-pills">
        <ModePill />
        <ProjectPill />
        <ModelPill />
      </div>
      <div className="composer">
        <button className="composer__add" id="chat-add-context" title={t('chat.add_context')} aria-label={t('chat.add_context')} onClick={() => setPickerOpen(!pickerOpen)}>
          <Icon name="plus" size={16} />
        </button>
        <textarea
          id="chat-composer"
          className="composer__input"
          rows={1}
          placeholder={t('chat.composer_placeholder')}
          value={draft}
          onChange={(e) => {
            const v = e.target.value;
            // "@" at the start or after a blank opens the picker (the "@" is not kept).
            if (v.length === draft.length + 1 && /(^|\s)@$/.test(v.slice(0, e.target.selectionStart ?? v.length))) {
              setPickerOpen(true);
              useChatStore.getState().setDraft(key, v.slice(0, -1));
              return;
            }
            useChatStore.getState().setDraft(key, v);
          }}
          onKeyDown={onKey}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={() => setComposing(false)}
        />
        <VoiceButton disabled={!canSend} />
        {streaming ? (
          <button className="composer__send composer__send--stop" id="chat-stop" title={t('chat.stop')} aria-label={t('chat.stop')} onClick={turns.stopCurrentTurn}>
            <Icon name="close" size={16} />
          </button>
        ) : (
          <button className="composer__send" id="chat-send" title={t('chat.send')} aria-label={t('chat.send')} disabled={!draft.trim()} onClick={send}>
            <Icon name="send" size={16} />
          </button>
        )}
      </div>
    </div>
    </ChatPanelContext.Provider>
  );
}
