import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { EditorView, showTooltip } from '@codemirror/view';
import { HIDE_AFTER_LINK_MS, HIDE_AFTER_PREVIEW_MS, HoverDelays, PREVIEW_SHOW_MS, previewCard, wikilinkAt } from './hover-complete';

describe('link preview timing', () => {
  let log: string[];
  let d: HoverDelays;
  beforeEach(() => {
    vi.useFakeTimers();
    log = [];
    d = new HoverDelays((k) => log.push(`show ${k}`), () => log.push('hide'));
  });
  afterEach(() => vi.useRealTimers());

  const at = (ms: number) => vi.advanceTimersByTime(ms);

  it('shows after the pointer rests on a link, not when it passes over', () => {
    d.overLink('a');
    at(PREVIEW_SHOW_MS - 1);
    d.overLink('a'); // moving within the same link does not restart the wait
    at(1);
    expect(log).toEqual(['show a']);
    d.offLink();
    d.overLink('b');
    at(PREVIEW_SHOW_MS - 50);
    d.offLink();
    at(1000);
    expect(log).toEqual(['show a', 'hide']);
  });

  it('hides a fixed time after leaving the link or the preview, and stays while the pointer is on either', () => {
    d.overLink('a');
    at(PREVIEW_SHOW_MS);
    d.offLink();
    at(HIDE_AFTER_LINK_MS - 10);
    d.offLink(); // further moves off the link do not push the hide back
    at(10);
    expect(log).toEqual(['show a', 'hide']);

    d.overLink('a');
    at(PREVIEW_SHOW_MS);
    d.offLink();
    at(HIDE_AFTER_LINK_MS - 10);
    d.enterPreview(); // reached the preview in time
    at(5000);
    expect(log).toEqual(['show a', 'hide', 'show a']);
    d.leavePreview();
    at(HIDE_AFTER_PREVIEW_MS - 10);
    d.overLink('a'); // back on the link
    at(5000);
    expect(log).toEqual(['show a', 'hide', 'show a']);
    d.offLink();
    d.enterPreview();
    d.leavePreview();
    at(HIDE_AFTER_PREVIEW_MS);
    expect(log).toEqual(['show a', 'hide', 'show a', 'hide']);
  });

  it('moves from one link to the next and forgets everything on reset', () => {
    d.overLink('a');
    at(PREVIEW_SHOW_MS);
    d.overLink('b');
    at(HIDE_AFTER_LINK_MS);
    at(PREVIEW_SHOW_MS - HIDE_AFTER_LINK_MS);
    expect(log).toEqual(['show a', 'hide', 'show b']);
    d.reset();
    d.offLink();
    at(5000);
    expect(log).toEqual(['show a', 'hide', 'show b']);
    expect(d.shown).toBeNull();
  });
});

describe('wikilinkAt', () => {
  it.each([
    ['see [[Note]] now', 10, 100, { from: 104, to: 112, inner: 'Note' }],
    ['see [[Note]] now', 3, 100, null],
    ['![[pic.png]] and [[A|b]]', 2, 0, null],
    ['![[pic.png]] and [[A|b]]', 18, 0, { from: 17, to: 24, inner: 'A|b' }],
  ])('%s at %i', (text, offset, from, want) => {
    expect(wikilinkAt(text, from, from + offset)).toEqual(want);
  });
});

describe('the preview card', () => {
  it('sits inside a bare tooltip frame, so the editor base theme colours the frame and never the card', () => {
    const log: string[] = [];
    const delays = { enterPreview: () => log.push('enter'), leavePreview: () => log.push('leave') };
    const tip = { pos: 0, above: false, create: () => previewCard('# Title\n\nBody', delays) };
    const view = new EditorView({ state: EditorState.create({ doc: '[[Title]]', extensions: showTooltip.of(tip) }), parent: document.body });
    try {
      const frame = view.dom.querySelector('.cm-tooltip')!;
      expect(frame.classList.contains('cm-tooltip-hover')).toBe(true);
      expect(frame.classList.contains('cm-wikihover')).toBe(false);
      expect(view.dom.classList.contains('cm-tooltip-hover')).toBe(false);
      const card = frame.querySelector(':scope > .cm-wikihover')!;
      expect(card.classList.contains('cm-tooltip')).toBe(false);
      expect(card.textContent).toContain('Body');

      frame.dispatchEvent(new MouseEvent('mouseenter'));
      frame.dispatchEvent(new MouseEvent('mouseleave', { relatedTarget: card }));
      frame.dispatchEvent(new MouseEvent('mouseleave', { relatedTarget: view.contentDOM }));
      expect(log).toEqual(['enter', 'leave']);
    } finally {
      view.destroy();
    }
  });
});
