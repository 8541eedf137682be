// The native reads sent before the interface has loaded: each answer is taken once,
// and what could make it stale drops it.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { forgetEarlyReads, invoke, invokeEarly } from './index';

// A stand-in for the native side: answers every call with the number of calls of
// its command so far, so that an answer shows which call it belongs to.
let calls: string[] = [];
function answer(e: Event): void {
  const { id, call } = (e as CustomEvent<{ id: number; call: string }>).detail;
  const cmd = call.slice(0, call.indexOf('\n'));
  calls.push(cmd);
  const n = calls.filter((c) => c === cmd).length;
  window.dispatchEvent(new CustomEvent('sarvoketra:reply', { detail: { id, reply: `1${JSON.stringify(`${cmd} #${n}`)}` } }));
}

describe('native reads sent early', () => {
  beforeEach(() => {
    calls = [];
    window.addEventListener('sarvoketra:invoke', answer);
  });
  afterEach(() => {
    forgetEarlyReads();
    window.removeEventListener('sarvoketra:invoke', answer);
  });

  it('answers the first call of each read with the early answer, and asks again after', async () => {
    invokeEarly(['get_ui_locale', 'get_prism_lang_state']);
    expect(calls).toEqual(['get_ui_locale', 'get_prism_lang_state']);
    expect(await invoke('get_prism_lang_state')).toBe('get_prism_lang_state #1');
    expect(await invoke('get_ui_locale')).toBe('get_ui_locale #1');
    expect(calls).toHaveLength(2);
    expect(await invoke('get_ui_locale')).toBe('get_ui_locale #2');
  });

  it.each([
    ['its writer is called', () => void invoke('set_ui_locale', { locale: 'ja' })],
    ['the start-up ends', () => forgetEarlyReads()],
  ])('drops an answer not yet taken when %s', async (_, drop) => {
    invokeEarly(['get_ui_locale', 'get_prism_lang_state']);
    drop();
    expect(await invoke('get_ui_locale')).toBe('get_ui_locale #2');
  });

  it('keeps the other read\'s answer when one read\'s writer is called', async () => {
    invokeEarly(['get_ui_locale', 'get_prism_lang_state']);
    await invoke('set_ui_locale', { locale: 'ja' });
    expect(await invoke('get_prism_lang_state')).toBe('get_prism_lang_state #1');
    expect(await invoke('get_ui_locale')).toBe('get_ui_locale #2');
  });
});
