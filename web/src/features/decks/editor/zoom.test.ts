// Stage zoom from the wheel, pinch gestures and two-finger touches, through the store's clamp.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { usePrismStore } from '../state';
import { attachStageZoom, pinchZoom, wheelZoomStep } from './zoom';

describe('the zoom arithmetic', () => {
  it.each([
    // deltas of one wheel run → the steps applied
    [[-100], [40]],
    [[100], [-40]],
    [[1, 1, 1], [0, 0, -1]],
    [[-2, -2, -2, 5], [0, 1, 1, -1]],
    [[-3.75, -3.75], [1, 2]],
  ])('wheel deltas %j give steps %j', (deltas, steps) => {
    let acc = 0;
    const got = deltas.map((d) => {
      const r = wheelZoomStep(acc, d);
      acc = r.acc;
      return r.step;
    });
    expect(got).toEqual(steps);
    expect(Math.abs(acc)).toBeLessThan(1);
  });

  it.each([
    [100, 1.5, 150],
    [80, 1 / 3, 27],
    [130, 0.5, 65],
    [100, 0, null],
    [100, -1, null],
    [100, Number.NaN, null],
  ])('a pinch from %d by %d gives %j', (start, scale, want) => {
    expect(pinchZoom(start, scale)).toBe(want);
  });
});

describe('the stage listens', () => {
  let el: HTMLElement;
  let detach: () => void;
  const zoom = () => usePrismStore.getState().stageZoom;
  const fire = (type: string, props: Record<string, unknown> = {}) => {
    const e = Object.assign(new Event(type, { bubbles: true, cancelable: true }), props);
    el.dispatchEvent(e);
    return e.defaultPrevented;
  };
  // The key flags are set by hand: the test DOM's WheelEvent does not take them.
  const wheel = (deltaY: number, keys: { ctrlKey?: boolean; metaKey?: boolean } = {}) => {
    const e = new WheelEvent('wheel', { deltaY, bubbles: true, cancelable: true });
    for (const [k, v] of Object.entries(keys)) Object.defineProperty(e, k, { value: v });
    el.dispatchEvent(e);
    return e.defaultPrevented;
  };
  beforeEach(() => {
    usePrismStore.getState().setStageZoom(100);
    el = document.createElement('div');
    document.body.appendChild(el);
    detach = attachStageZoom(el, { get: zoom, set: (v) => usePrismStore.getState().setStageZoom(v) });
  });
  afterEach(() => {
    detach();
    el.remove();
  });

  it('zooms on Ctrl or Cmd + wheel only, and keeps the page from zooming', () => {
    expect(wheel(-50)).toBe(false);
    expect(zoom()).toBe(100);
    expect(wheel(-50, { ctrlKey: true })).toBe(true);
    expect(zoom()).toBe(120);
    wheel(1000, { metaKey: true });
    expect(zoom()).toBe(25);
  });

  it('multiplies the zoom at a gesture start by its scale; the next gesture starts from there', () => {
    usePrismStore.getState().setStageZoom(80);
    expect(fire('gesturestart', { scale: 1 })).toBe(true);
    fire('gesturechange', { scale: 1.25 });
    expect(zoom()).toBe(100);
    fire('gesturechange', { scale: 1.5 });
    expect(zoom()).toBe(120);
    fire('gestureend', { scale: 1.5 });
    fire('gesturestart', { scale: 1 });
    fire('gesturechange', { scale: 3 });
    expect(zoom()).toBe(200);
    fire('gesturechange', { scale: 0.1 });
    expect(zoom()).toBe(25);
    fire('gestureend');
  });

  it('follows two fingers on a touch screen, and one finger does nothing', () => {
    const at = (...xs: number[]) => ({ touches: xs.map((x) => ({ clientX: x, clientY: 10 })) });
    fire('touchstart', at(0));
    fire('touchmove', at(50));
    expect(zoom()).toBe(100);
    fire('touchstart', at(100, 200));
    expect(fire('touchmove', at(50, 250))).toBe(true);
    expect(zoom()).toBe(200);
    fire('touchmove', at(125, 175));
    expect(zoom()).toBe(50);
    fire('touchend', at(125));
    fire('touchmove', at(0, 500));
    expect(zoom()).toBe(50);
  });

  it('stops listening when detached', () => {
    detach();
    wheel(-50, { ctrlKey: true });
    fire('gesturechange', { scale: 2 });
    expect(zoom()).toBe(100);
  });
});
