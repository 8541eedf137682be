// The entry mode of this page: a detached window's kind, else the main workspace.
export type EntryMode = 'main' | 'editor' | 'audio' | 'prism';

export function mainEntryMode(search: string = window.location.search): EntryMode {
  const mode = new URLSearchParams(search).get('mode');
  return mode === 'editor' || mode === 'audio' || mode === 'prism' ? mode : 'main';
}
