// Zooming the stage: Ctrl/Cmd + wheel (also what a touchpad pinch becomes in engines
// that report it as a wheel with the control key), pinch gestures (gesture events,
// and two fingers on a touch screen) and the zoom buttons. The store clamps the result.

// The wheel's vertical delta × −0.4 accumulates; its whole part is applied.
export const WHEEL_ZOOM_FACTOR = -0.4;
export const ZOOM_BUTTON_STEP = 10;

export function wheelZoomStep(acc: number, deltaY: number): { acc: number; step: number } {
  const next = acc + deltaY * WHEEL_ZOOM_FACTOR;
  const step = Math.trunc(next) + 0;
  return { acc: next - step, step };
}

// A pinch multiplies the zoom the gesture started from by its scale, rounded.
export function pinchZoom(startZoom: number, scale: number): number | null {
  if (!Number.isFinite(scale) || scale <= 0) return null;
  return Math.round(startZoom * scale);
}

export interface ZoomTarget {
  get(): number;
  set(percent: number): void;
}

type Point = { clientX: number; clientY: number };
const distance = (a: Point, b: Point) => Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);

// Listens on `el` and returns the function that stops listening.
export function attachStageZoom(el: HTMLElement, zoom: ZoomTarget): () => void {
  let acc = 0;
  let pinch: { start: number; dist: number } | null = null;
  let gesture: number | null = null;
  const wheel = (e: WheelEvent) => {
    if (!e.ctrlKey && !e.metaKey) return;
    e.preventDefault();
    const r = wheelZoomStep(acc, e.deltaY);
    acc = r.acc;
    if (r.step !== 0) zoom.set(zoom.get() + r.step);
  };
  // Gesture events carry the scale since the gesture began.
  const gestureStart = (e: Event) => {
    e.preventDefault();
    gesture = zoom.get();
  };
  const gestureChange = (e: Event) => {
    e.preventDefault();
    if (gesture === null) gesture = zoom.get();
    const z = pinchZoom(gesture, Number((e as Event & { scale?: number }).scale));
    if (z !== null) zoom.set(z);
  };
  const gestureEnd = (e: Event) => {
    e.preventDefault();
    gesture = null;
  };
  const touchStart = (e: TouchEvent) => {
    if (e.touches.length !== 2) return;
    const d = distance(e.touches[0], e.touches[1]);
    pinch = d > 0 ? { start: zoom.get(), dist: d } : null;
  };
  const touchMove = (e: TouchEvent) => {
    if (!pinch || e.touches.length !== 2) return;
    e.preventDefault();
    const z = pinchZoom(pinch.start, distance(e.touches[0], e.touches[1]) / pinch.dist);
    if (z !== null) zoom.set(z);
  };
  const touchEnd = (e: TouchEvent) => {
    if (e.touches.length < 2) pinch = null;
  };
  const passive = { passive: false } as const;
  el.addEventListener('wheel', wheel, passive);
  el.addEventListener('gesturestart', gestureStart, passive);
  el.addEventListener('gesturechange', gestureChange, passive);
  el.addEventListener('gestureend', gestureEnd, passive);
  el.addEventListener('touchstart', touchStart, passive);
  el.addEventListener('touchmove', touchMove, passive);
  el.addEventListener('touchend', touchEnd);
  el.addEventListener('touchcancel', touchEnd);
  return () => {
    el.removeEventListener('wheel', wheel);
    el.removeEventListener('gesturestart', gestureStart);
    el.removeEventListener('gesturechange', gestureChange);
    el.removeEventListener('gestureend', gestureEnd);
    el.removeEventListener('touchstart', touchStart);
    el.removeEventListener('touchmove', touchMove);
    el.removeEventListener('touchend', touchEnd);
    el.removeEventListener('touchcancel', touchEnd);
  };
}
