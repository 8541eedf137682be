// The Brief panel's work: its state file, the files it may send, and transmit.
import { create } from 'zustand';
import { errorText } from '../../base/async';
import { baseName, vaultAbsolute } from '../../base/paths';
import { pdfjs } from '../../platform/media';
import { fileService, vaultFiles } from '../../platform/vault';
import { t } from '../../platform/i18n';
import { engine } from '../../workbench';
import { BRIEF_TIMEOUT_MS, generateAudioBrief } from './brief';
import { AUDIO_FOLDER, shortDate } from './history';
import { MAX_BRIEF_FILES, addHistoryItem, initAudioListeners, play, setCurrentAudio, useAudioStore, type BriefStatus } from './store';

export const STATE_FILE = `${AUDIO_FOLDER}/audio-state.json`;
const STALE_GENERATING_MS = 900_000;

// A message the panel shows until dismissed (the alerts of the Brief panel).
export const briefNotice = { set: (text: string | null) => useBriefNotice.setState({ text }) };
export const useBriefNotice = create<{ text: string | null }>(() => ({ text: null }));

// A file the Brief may read: a Vault-relative ".md" or ".pdf" path that stays inside the Vault.
export function isBriefSource(rel: string): boolean {
  if (!rel || rel.startsWith('/') || rel.startsWith('\\') || /^[A-Za-z]:/.test(rel)) return false;
  if (rel.split(/[\\/]/).some((s) => s === '..' || s === '')) return false;
  return /\.(md|pdf)$/i.test(rel);
}

export function addFile(path: string): void {
  const s = useAudioStore.getState();
  if (s.selectedFiles.includes(path)) {
    useAudioStore.setState({ selectedFiles: s.selectedFiles.filter((p) => p !== path) });
    return;
  }
  if (s.selectedFiles.length >= MAX_BRIEF_FILES) {
    briefNotice.set('Maximum 5 files allowed.');
    return;
  }
  useAudioStore.setState({ selectedFiles: [...s.selectedFiles, path] });
}

export const setLanguage = (language: string) => useAudioStore.setState({ language });
export const setProtocol = (protocol: string) => useAudioStore.setState({ protocol });
export const setInputText = (inputText: string) => useAudioStore.setState({ inputText });

export function removeFile(path: string): void {
  useAudioStore.setState((s) => ({ selectedFiles: s.selectedFiles.filter((p) => p !== path) }));
}

interface PanelState {
  selectedFiles: string[];
  language: string;
  protocol: string;
  inputText: string;
  status: BriefStatus;
  generatingStartTime: number | null;
  currentTitle: string;
  currentDuration: number;
}

export async function saveStateToVault(vault: string | null): Promise<void> {
  if (!vault) return;
  const s = useAudioStore.getState();
  const state: PanelState = {
    selectedFiles: s.selectedFiles, language: s.language, protocol: s.protocol, inputText: s.inputText,
    status: s.status, generatingStartTime: s.generatingStartTime, currentTitle: s.currentTitle, currentDuration: s.currentDuration,
  };
  try {
    await fileService.writeText(vaultAbsolute(vault, STATE_FILE), JSON.stringify(state, null, 2));
  } catch (e) {
    console.warn('[RaruvEzoza] panel state not saved:', errorText(e));
  }
}

export async function loadStateFromVault(vault: string | null, now = Date.now()): Promise<void> {
  if (!vault) return;
  let v: Partial<PanelState>;
  try {
    v = JSON.parse(await fileService.readFile(vaultAbsolute(vault, STATE_FILE))) as Partial<PanelState>;
    if (!v || typeof v !== 'object') return;
  } catch {
    return;
  }
  const status: BriefStatus = v.status === 'generating' || v.status === 'ready' || v.status === 'idle' ? v.status : 'idle';
  const started = typeof v.generatingStartTime === 'number' ? v.generatingStartTime : null;
  const stale = status === 'generating' && (started === null || now - started > STALE_GENERATING_MS);
  useAudioStore.setState({
    selectedFiles: Array.isArray(v.selectedFiles) ? v.selectedFiles.filter((p): p is string => typeof p === 'string' && isBriefSource(p)).slice(0, MAX_BRIEF_FILES) : [],
    language: typeof v.language === 'string' ? v.language : 'en',
    protocol: typeof v.protocol === 'string' ? v.protocol : 'deep',
    inputText: typeof v.inputText === 'string' ? v.inputText : '',
    status: stale ? 'idle' : status,
    generatingStartTime: stale ? null : started,
    currentTitle: typeof v.currentTitle === 'string' ? v.currentTitle : '',
    currentDuration: typeof v.currentDuration === 'number' ? v.currentDuration : 0,
  });
}

async function pdfText(abs: string): Promise<string> {
  const { bytes } = await vaultFiles.readBytes(abs);
  const lib = await pdfjs();
  const doc = await lib.getDocument({ data: bytes, isEvalSupported: false }).promise;
  const pages: string[] = [];
  for (let i = 1; i <= doc.numPages; i++) {
    const page = await doc.getPage(i);
    const tc = await page.getTextContent();
    pages.push(tc.items.map((it) => ('str' in it ? it.str : '')).join(' '));
  }
  await doc.destroy();
  return pages.join('\n\n');
}

// The joined text of the selected files; private and unreadable files are left out.
export async function briefContent(vault: string, files: readonly string[]): Promise<{ content: string; skippedPrivate: string[] }> {
  const pd = engine('private-domain');
  let content = '';
  const skippedPrivate: string[] = [];
  for (const rel of files) {
    if (!isBriefSource(rel)) {
      console.warn('[RaruvEzoza] not a Vault document, skipped:', rel);
      continue;
    }
    const abs = vaultAbsolute(vault, rel);
    // Until the private folders are known every path counts as private.
    if (!pd.isSanctumSetReady() || pd.isSanctumPath(abs)) {
      skippedPrivate.push(baseName(rel));
      continue;
    }
    try {
      const text = /\.pdf$/i.test(rel) ? await pdfText(abs) : await fileService.readFile(abs);
      content += `\n\n---\n\n${text}`;
    } catch (e) {
      console.warn('[RaruvEzoza] unreadable file skipped:', rel, errorText(e));
    }
  }
  return { content, skippedPrivate };
}

let running = false;

export async function transmit(vault: string | null, settings: { apiKey?: string; serverUrl?: string }, locale = 'en'): Promise<void> {
  const s = useAudioStore.getState();
  if (s.status === 'generating' || running || !vault) return;
  if (!settings.apiKey) {
    briefNotice.set('API Key not configured.');
    return;
  }
  running = true;
  try {
    const { content, skippedPrivate } = await briefContent(vault, s.selectedFiles);
    if (skippedPrivate.length > 0) briefNotice.set(t('audio.sanctum_skipped', { names: skippedPrivate.join('、') }));
    const instruction = s.inputText.trim();
    if (!content.trim() && !instruction) {
      briefNotice.set('Please enter a directive or select files.');
      return;
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), BRIEF_TIMEOUT_MS);
    useAudioStore.setState({ status: 'generating', generatingStartTime: Date.now(), inputText: '', currentAudioUrl: null, currentTitle: '', currentDuration: 0 });
    await saveStateToVault(vault);
    try {
      const r = await generateAudioBrief(settings, vault, { content, instruction, mode: s.protocol, output_language: s.language }, {}, controller.signal, false, locale);
      const title = (typeof r.meta.title === 'string' && r.meta.title) || instruction.slice(0, 40) || 'Raruv Ezoza';
      const url = URL.createObjectURL(new Blob([r.bytes as BlobPart], { type: `audio/${r.audioFormat}` }));
      const duration = typeof r.meta.duration_seconds === 'number' && Number.isFinite(r.meta.duration_seconds) ? r.meta.duration_seconds : 0;
      addHistoryItem({
        id: String(Date.now()), title, duration, date: shortDate(Date.now()), audioUrl: url, filePath: r.vaultFilePath,
        scriptPath: r.scriptVaultPath ?? '', mode: s.protocol, lang: s.language, favorite: false, playlists: [],
      });
      initAudioListeners();
      setCurrentAudio(url, title, duration, false, useAudioStore.getState().history[0]?.id ?? null);
      useAudioStore.setState({ status: 'ready', generatingStartTime: null });
      setTimeout(() => void play(), 300);
      await saveStateToVault(vault);
    } catch (e) {
      briefNotice.set(controller.signal.aborted ? t('audio.brief_timeout') : `Generation failed: ${errorText(e)}`);
      useAudioStore.setState({ status: 'idle', generatingStartTime: null });
      await saveStateToVault(vault);
    } finally {
      clearTimeout(timer);
    }
  } finally {
    running = false;
  }
}
