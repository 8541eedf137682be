import { describe, expect, it } from 'vitest';
import { insertBelowAt, instructionContent, outputLanguageFor, previewText, sourceUnchanged, startsWithEditingVerb, synapseResult } from './logic';

describe('Zurerar', () => {
  it.each([
    ['auto', 'zh-TW', 'cn'], ['auto', 'en', 'en'], ['auto', 'ja', 'ja'], ['auto', 'pt-BR', 'pt'], ['fr', 'en', 'fr'],
  ])('output language of %s with the interface in %s is %s', (setting, ui, want) => expect(outputLanguageFor(setting, ui)).toBe(want));

  it.each([
    ['Rewrite this more plainly', true], ['rephrase it', true], ['翻译成英文', true], ['What does this note mean?', false], ['fixation is a word', false],
  ])('%j begins with an editing verb: %s', (text, want) => expect(startsWithEditingVerb(text)).toBe(want));

  it('sends a free instruction with the selection after a rule', () => {
    expect(instructionContent('Make it short', 'the text')).toBe('Make it short\n\n---\n\nthe text');
    expect(instructionContent('Make it short', '')).toBe('Make it short');
  });

  it('a translated selection whose note was edited meanwhile is refused; a whole-note source ignores the range', () => {
    const snap = { activeFile: '/v/a.md', doc: 'hello world', from: 0, to: 5, wholeNote: false };
    expect(sourceUnchanged(snap, { activeFile: '/v/a.md', doc: 'hello world', from: 0, to: 5 })).toBe(true);
    expect(sourceUnchanged(snap, { activeFile: '/v/a.md', doc: 'hello world!', from: 0, to: 5 })).toBe(false);
    expect(sourceUnchanged(snap, { activeFile: '/v/b.md', doc: 'hello world', from: 0, to: 5 })).toBe(false);
    expect(sourceUnchanged(snap, { activeFile: '/v/a.md', doc: 'hello world', from: 1, to: 5 })).toBe(false);
    expect(sourceUnchanged({ ...snap, wholeNote: true }, { activeFile: '/v/a.md', doc: 'hello world', from: 3, to: 3 })).toBe(true);
  });

  it('reads the service answer', () => {
    expect(synapseResult(500, false, { message: 'busy' }, 'F')).toEqual({ ok: false, error: 'busy' });
    expect(synapseResult(502, false, {}, 'F')).toEqual({ ok: false, error: 'HTTP 502' });
    expect(synapseResult(200, true, { status: 'error' }, 'F')).toEqual({ ok: false, error: 'F' });
    expect(synapseResult(200, true, { response: 'R' }, 'F')).toEqual({ ok: true, result: 'R' });
    expect(synapseResult(200, true, {}, 'F')).toEqual({ ok: true, result: '' });
  });

  it('inserts below the line holding the source end, and previews 500 characters', () => {
    expect(insertBelowAt('one\ntwo\nthree', 5)).toEqual({ at: 7, prefix: '\n\n' });
    expect(insertBelowAt('last line', 3)).toEqual({ at: 9, prefix: '\n\n' });
    expect(previewText('x'.repeat(501))).toBe(`${'x'.repeat(500)}...`);
  });
});
