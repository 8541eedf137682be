import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { installTestHost } from '../../../../test-support/bridge-events';
import { useChatStore, type PanelMessage } from '../chat-panel/store';
import { ChatPanel } from './ChatPanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Renders counted where the panel's parts call in: every answer asks for its link
// cards, every question shows its attachments, the panel's foot shows the model pill.
const renders = vi.hoisted(() => ({ answers: 0, questions: 0, panel: 0 }));
vi.mock('./AnswerRefs', async (original) => {
  const real = await original<typeof import('./AnswerRefs')>();
  return { ...real, useAnswerRefs: () => (renders.answers++, real.useAnswerRefs()) };
});
vi.mock('./MessageAttachments', async (original) => {
  const real = await original<typeof import('./MessageAttachments')>();
  return { ...real, MessageAttachments: (p: Parameters<typeof real.MessageAttachments>[0]) => (renders.questions++, real.MessageAttachments(p)) };
});
vi.mock('./ModelPill', async (original) => {
  const real = await original<typeof import('./ModelPill')>();
  return { ...real, ModelPill: () => (renders.panel++, real.ModelPill()) };
});

describe('the chat panel while an answer streams', () => {
  let host: HTMLDivElement;
  let root: Root;
  let uninstall: () => void;

  beforeEach(async () => {
    uninstall = installTestHost(async () => null);
    const history: PanelMessage[] = Array.from({ length: 200 }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `Question ${i}` : `Answer ${i} with **bold**`,
    }));
    useChatStore.getState().replaceMessages([...history, { id: 'live', role: 'assistant', content: '', isStreaming: true }]);
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    await act(async () => root.render(<ChatPanel />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    uninstall();
    useChatStore.getState().newConversation();
  });

  const frame = async (patch: Partial<PanelMessage>) => {
    Object.assign(renders, { answers: 0, questions: 0, panel: 0 });
    await act(async () => useChatStore.getState().updateMessage('live', patch));
    return { ...renders };
  };

  it('renders the growing answer alone on each frame', async () => {
    for (const content of ['Hello', 'Hello wor', 'Hello world.\n\nA second **para', 'Hello world.\n\nA second **paragraph**'])
      expect(await frame({ content }), JSON.stringify(content)).toEqual({ answers: 1, questions: 0, panel: 0 });
    expect(host.querySelector('.chat-msg--streaming .chat-answer__text')?.textContent).toBe('Hello world.A second paragraph');
  });

  it('gives the composer and the last question back once the answer ends', async () => {
    expect(host.querySelector('#chat-stop')).not.toBeNull();
    expect(host.querySelector('.chat-msg__edit')).toBeNull();
    await frame({ content: 'Done.' });
    await frame({ isStreaming: false });
    expect(host.querySelector('#chat-stop')).toBeNull();
    expect(host.querySelector('#chat-send')).not.toBeNull();
    expect(host.querySelectorAll('.chat-msg__edit')).toHaveLength(1);
    expect(host.querySelector('.chat-msg__edit')?.closest('[data-message-id]')?.getAttribute('data-message-id')).toBe('m198');
  });
});

describe('the chat panel asked to show a message by its ordinal', () => {
  let host: HTMLDivElement;
  let root: Root;
  let uninstall: () => void;

  beforeEach(async () => {
    uninstall = installTestHost(async () => null);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    Element.prototype.scrollIntoView = vi.fn();
    useChatStore.getState().replaceMessages([
      { id: 'q1', role: 'user', content: 'First question' },
      { id: 'card', role: 'assistant', content: '' },
      { id: 'a1', role: 'assistant', content: 'First answer' },
      { id: 'q2', role: 'user', content: 'Second question' },
    ]);
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    await act(async () => root.render(<ChatPanel />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    uninstall();
    vi.useRealTimers();
    useChatStore.getState().newConversation();
  });

  const open = (detail: unknown) => act(async () => void window.dispatchEvent(new CustomEvent('sarvoketra:chat-ordinal-open', { detail })));
  const highlighted = () => [...host.querySelectorAll('.chat-msg--highlight')].map((e) => e.getAttribute('data-message-id'));

  it('scrolls the message to the centre and highlights it for 2.2 seconds, counting the messages with text', async () => {
    await open({ kind: 'chat_ordinal_current', ordinal: 2 });
    expect(highlighted()).toEqual(['a1']);
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledWith({ block: 'center', behavior: 'smooth' });
    await open({ kind: 'chat_ordinal_current', ordinal: 3 });
    expect(highlighted()).toEqual(['q2']);
    await act(async () => void vi.advanceTimersByTime(2199));
    expect(highlighted()).toEqual(['q2']);
    await act(async () => void vi.advanceTimersByTime(2));
    expect(highlighted()).toEqual([]);
  });

  it('ignores an ordinal past the end, a malformed request and a conversation that does not resolve', async () => {
    for (const detail of [{ kind: 'chat_ordinal_current', ordinal: 9 }, { kind: 'chat_ordinal_current', ordinal: 0 }, { kind: 'other', ordinal: 1 }, null,
      { kind: 'chat_ordinal', chat_filename: '../x.md', ordinal: 1 }]) {
      await open(detail);
      expect(highlighted(), JSON.stringify(detail)).toEqual([]);
    }
    expect(Element.prototype.scrollIntoView).not.toHaveBeenCalled();
  });
});
