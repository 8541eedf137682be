import { describe, expect, it } from 'vitest';
import { DROP_PRIORITY, DropRouter, guardPageDrops, type DropZone } from './router';

// Elements: a sidebar holding a chat panel; a second, separate editor element.
function fixture() {
  const sidebar = document.createElement('div');
  const chat = document.createElement('div');
  const inChat = document.createElement('span');
  const editor = document.createElement('div');
  sidebar.appendChild(chat);
  chat.appendChild(inChat);
  const at: Record<string, Element | null> = { sidebar, chat: inChat, editor, none: null };
  const points: Record<string, { x: number; y: number }> = { sidebar: { x: 1, y: 1 }, chat: { x: 2, y: 2 }, editor: { x: 3, y: 3 }, none: { x: 9, y: 9 } };
  const byX = Object.fromEntries(Object.entries(points).map(([k, p]) => [p.x, at[k]]));
  const router = new DropRouter((p) => byX[p.x] ?? null);
  const log: string[] = [];
  const zone = (name: string, element: Element, priority: number): DropZone => ({
    element: () => element,
    priority,
    onDrop: (paths) => log.push(`${name}:drop:${paths.join(',')}`),
    onOver: () => log.push(`${name}:over`),
    onLeave: () => log.push(`${name}:leave`),
  });
  return { router, log, zone, points, els: { sidebar, chat, editor } };
}

describe('drop routing', () => {
  it('a drop on the chat panel inside the sidebar reaches only the chat panel', () => {
    const { router, log, zone, points, els } = fixture();
    router.register(zone('sidebar', els.sidebar, DROP_PRIORITY.sidebar));
    router.register(zone('chat', els.chat, DROP_PRIORITY.chat));
    router.handle({ type: 'drop', position: points.chat, paths: ['/f.md'] });
    expect(log).toEqual(['chat:drop:/f.md']);
  });

  it('among equal priorities the zone registered first receives the drop', () => {
    const { router, log, zone, points, els } = fixture();
    router.register(zone('first', els.editor, DROP_PRIORITY.editor));
    router.register(zone('second', els.editor, DROP_PRIORITY.editor));
    router.handle({ type: 'drop', position: points.editor, paths: ['/f.md'] });
    expect(log).toEqual(['first:drop:/f.md']);
  });

  it('moving from one zone into another reports leave before the first over', () => {
    const { router, log, zone, points, els } = fixture();
    router.register(zone('sidebar', els.sidebar, DROP_PRIORITY.sidebar));
    router.register(zone('editor', els.editor, DROP_PRIORITY.editor));
    router.handle({ type: 'enter', position: points.sidebar });
    router.handle({ type: 'over', position: points.editor });
    router.handle({ type: 'over', position: points.none });
    expect(log).toEqual(['sidebar:over', 'sidebar:leave', 'editor:over', 'editor:leave']);
  });

  it.each([
    ['no paths', { type: 'drop' as const, position: { x: 3, y: 3 }, paths: [] }],
    ['outside every zone', { type: 'drop' as const, position: { x: 9, y: 9 }, paths: ['/f.md'] }],
    ['no position', { type: 'drop' as const, paths: ['/f.md'] }],
  ])('a drop with %s reports leave and nothing else', (_n, event) => {
    const { router, log, zone, points, els } = fixture();
    router.register(zone('editor', els.editor, DROP_PRIORITY.editor));
    router.handle({ type: 'over', position: points.editor });
    router.handle(event);
    expect(log).toEqual(['editor:over', 'editor:leave']);
  });

  it('removing the hovered zone clears the hover', () => {
    const { router, log, zone, points, els } = fixture();
    const id = router.register(zone('editor', els.editor, DROP_PRIORITY.editor));
    router.handle({ type: 'over', position: points.editor });
    router.unregister(id);
    router.handle({ type: 'leave' });
    expect(log).toEqual(['editor:over']);
  });
});

describe('the page takes every drop', () => {
  // jsdom has no DataTransfer: a drag event carrying the given types.
  function drag(type: 'dragover' | 'drop', types: string[], target: Element): DragEvent {
    const e = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
    Object.defineProperty(e, 'dataTransfer', { value: { types, dropEffect: 'none' } });
    target.dispatchEvent(e);
    return e;
  }

  it('refuses the web view its own handling of files and links dropped anywhere, but lets text into a field', () => {
    guardPageDrops(window);
    guardPageDrops(window); // once per window
    const panel = document.createElement('div');
    const field = document.createElement('textarea');
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    const inner = document.createElement('span');
    editable.appendChild(inner);
    document.body.append(panel, field, editable);
    const cases: [string, 'dragover' | 'drop', string[], Element, boolean][] = [
      ['a file over a panel', 'dragover', ['Files'], panel, true],
      ['a file on a panel', 'drop', ['Files', 'text/uri-list'], panel, true],
      ['a link on the page', 'drop', ['text/uri-list'], document.body, true],
      ['a file on a text field', 'drop', ['Files'], field, true],
      ['text on a text field', 'drop', ['text/plain'], field, false],
      ['text inside editable content', 'drop', ['text/plain'], inner, false],
      ['text on a panel', 'drop', ['text/plain'], panel, true],
    ];
    for (const [name, type, types, target, taken] of cases) {
      expect(drag(type, types, target).defaultPrevented, name).toBe(taken);
    }
    expect(drag('dragover', ['Files'], panel).dataTransfer?.dropEffect).toBe('copy');
    panel.remove();
    field.remove();
    editable.remove();
  });
});
