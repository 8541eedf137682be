// Window drop routing: files dragged onto the window from outside reach exactly
// one registered drop zone, the highest-priority zone whose element contains the
// element under the pointer (the earliest registered among equals).
import { useEffect, useRef, type RefObject } from 'react';
import { plugins, type DragDropEvent } from '../../platform/ipc';

export const DROP_PRIORITY = { blackHole: 40, chat: 30, editor: 20, project: 15, sidebar: 10 } as const;

export interface Position {
  x: number;
  y: number;
}

export interface DropZone {
  element(): Element | null;
  priority: number;
  onDrop(paths: string[], position: Position): void;
  onOver?(position: Position): void;
  onLeave?(): void;
}

export class DropRouter {
  private readonly zones = new Map<number, DropZone>();
  private nextId = 1;
  private hovered: number | null = null;

  constructor(private readonly hitTest: (p: Position) => Element | null) {}

  register(zone: DropZone): number {
    const id = this.nextId++;
    this.zones.set(id, zone);
    return id;
  }

  unregister(id: number): void {
    this.zones.delete(id);
    if (this.hovered === id) this.hovered = null;
  }

  get size(): number {
    return this.zones.size;
  }

  zoneAt(p: Position | undefined): number | null {
    if (!p) return null;
    const hit = this.hitTest(p);
    if (!hit) return null;
    let best: number | null = null;
    let bestPriority = -Infinity;
    for (const [id, z] of this.zones) {
      const el = z.element();
      if (!el || !(el === hit || el.contains(hit))) continue;
      if (z.priority > bestPriority) {
        best = id;
        bestPriority = z.priority;
      }
    }
    return best;
  }

  private leaveHovered(): void {
    if (this.hovered !== null) this.zones.get(this.hovered)?.onLeave?.();
    this.hovered = null;
  }

  handle(e: DragDropEvent): void {
    if (e.type === 'leave') {
      this.leaveHovered();
      return;
    }
    if (e.type === 'enter' || e.type === 'over') {
      const id = this.zoneAt(e.position);
      if (id !== this.hovered) {
        this.leaveHovered();
        this.hovered = id;
      }
      if (id !== null && e.position) this.zones.get(id)?.onOver?.(e.position);
      return;
    }
    this.leaveHovered();
    const id = this.zoneAt(e.position);
    if (id === null || !e.position || !e.paths || e.paths.length === 0) return;
    this.zones.get(id)?.onDrop(e.paths, e.position);
  }
}

// ---- the page takes every drop ----------------------------------------------------
// A drop the page leaves alone is the web view's to handle: a file or a link dropped
// where no surface takes it would open in place of the interface. So the page
// refuses the web view's own handling of every drop (the surfaces get theirs from
// the shell's window event above), except text dropped into a text field.

function carriesFilesOrLinks(e: DragEvent): boolean {
  const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
  return types.includes('Files') || types.includes('text/uri-list');
}

function editable(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('input, textarea, [contenteditable]:not([contenteditable="false"])') !== null;
}

function takePageDrop(e: DragEvent): void {
  if (e.defaultPrevented) return;
  if (!carriesFilesOrLinks(e) && editable(e.target)) return;
  e.preventDefault();
  if (e.type === 'dragover' && e.dataTransfer && carriesFilesOrLinks(e)) e.dataTransfer.dropEffect = 'copy';
}

const guarded = new WeakSet<Window>();

export function guardPageDrops(target: Window = window): void {
  if (guarded.has(target)) return;
  guarded.add(target);
  target.addEventListener('dragover', takePageDrop);
  target.addEventListener('drop', takePageDrop);
}

// ---- the window's router ----------------------------------------------------------

const windowRouter = new DropRouter((p) => document.elementFromPoint(p.x, p.y));
let attached = false;

function attach(): void {
  guardPageDrops();
  if (attached) return;
  attached = true;
  try {
    plugins.onDragDrop((e) => windowRouter.handle(e));
  } catch (e) {
    console.warn('[DropRouter] failed to attach window listener:', e);
    attached = false;
  }
}

export interface UseDropZoneOptions {
  ref: RefObject<Element | null>;
  priority: number;
  onDrop(paths: string[], position: Position): void;
  onOver?(position: Position): void;
  onLeave?(): void;
}

export function useDropZone(options: UseDropZoneOptions): void {
  const latest = useRef(options);
  latest.current = options;
  useEffect(() => {
    const id = windowRouter.register({
      element: () => latest.current.ref.current,
      get priority() {
        return latest.current.priority;
      },
      onDrop: (paths, p) => latest.current.onDrop(paths, p),
      onOver: (p) => latest.current.onOver?.(p),
      onLeave: () => latest.current.onLeave?.(),
    });
    attach();
    return () => windowRouter.unregister(id);
  }, []);
}
