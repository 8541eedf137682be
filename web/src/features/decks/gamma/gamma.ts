// The Gamma panel's rules: the forge request, the history title, the link that may
// be framed, and the state and history files of `SARVOKETRA_Gamma/`.
import { t } from '../../../platform/i18n';

export const GAMMA_FOLDER = 'SARVOKETRA_Gamma';
export const GAMMA_STATE_FILE = `${GAMMA_FOLDER}/gamma-state.json`;
export const GAMMA_HISTORY_FILE = `${GAMMA_FOLDER}/gamma-history.json`;
export const GAMMA_HOST_SETTING = 'sarvoketra.gamma.host';
export const DEFAULT_GAMMA_HOST = 'gamma.app';
export const MAX_FILES = 3;
export const MAX_HISTORY = 30;

export type GammaMode = 'deep' | 'summarize' | 'keep';
export const GAMMA_MODES: ReadonlyArray<{ id: GammaMode; labelKey: string }> = [
  { id: 'deep', labelKey: 'prism.studio.gamma_mode_deep' },
  { id: 'summarize', labelKey: 'prism.studio.gamma_mode_summarize' },
  { id: 'keep', labelKey: 'prism.studio.gamma_mode_keep' },
];

export interface GammaHistoryEntry {
  id: string;
  title: string;
  slides: number;
  date: string;
  gammaUrl: string;
  embedUrl: string;
  mode: string;
}

export interface GammaSavedState {
  selectedFiles: string[];
  inputText: string;
  slidesValue: number;
  ratioValue: number;
  selectedMode: GammaMode;
  currentGammaUrl: string;
  currentEmbedUrl: string;
}

export const DEFAULT_GAMMA_STATE: GammaSavedState = {
  selectedFiles: [],
  inputText: '',
  slidesValue: 10,
  ratioValue: 50,
  selectedMode: 'deep',
  currentGammaUrl: '',
  currentEmbedUrl: '',
};

// The output language the request names: the setting, or "cn" when unset or "auto".
export const forgeLanguage = (setting: string | null | undefined) => (!setting || setting === 'auto' ? 'cn' : setting);

// The notes as one text: "### <name>" and its text, joined by rules.
export function forgeContent(notes: ReadonlyArray<{ name: string; text: string }>): string {
  return notes.map((n) => `### ${n.name.replace(/\.md$/i, '')}\n${n.text}`).join('\n\n---\n\n');
}

const cut = (s: string) => (s.length > 40 ? `${s.slice(0, 37)}…` : s);

export function historyTitle(instruction: string, content: string): string {
  const fromInstruction = instruction.replace(/[#@]/g, '').trim();
  if (fromInstruction) return cut(fromInstruction);
  const h1 = /^# (.+)$/m.exec(content)?.[1]?.trim();
  if (h1) return cut(h1);
  return 'Untitled Presentation';
}

export const historyDate = (d: Date) => d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });

// A link may be opened only when it is https on the Gamma host or one of its
// subdomains (the host setting may name a port: "host:port"), with no user name or
// password, and never the program's own origin.
export function isGammaLink(link: string | null | undefined, gammaHost: string, appOrigin: string): boolean {
  const url = parseLink(link);
  if (!url || !gammaHost) return false;
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return false;
  if (url.origin === appOrigin) return false;
  const [wantHost, wantPort = ''] = gammaHost.toLowerCase().replace(/^\.+|\.+$/g, '').split(':');
  const host = url.hostname.toLowerCase();
  return wantHost !== '' && url.port === wantPort && (host === wantHost || host.endsWith(`.${wantHost}`));
}

// The one origin the program lets its frames show the presentation service from
// ("https://" and the host setting); a link on a subdomain is opened, not framed.
export const gammaFrameOrigin = (gammaHost: string) => `https://${gammaHost.trim().toLowerCase().replace(/^\.+|\.+$/g, '')}`;

export function isGammaFrameLink(link: string | null | undefined, gammaHost: string, appOrigin: string): boolean {
  return isGammaLink(link, gammaHost, appOrigin) && parseLink(link)?.origin === gammaFrameOrigin(gammaHost);
}

function parseLink(link: string | null | undefined): URL | null {
  if (!link) return null;
  try {
    return new URL(link);
  } catch {
    return null;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown, d = '') => (typeof v === 'string' ? v : d);
const num = (v: unknown, d: number, lo: number, hi: number) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.round(v))) : d);

// The state file; missing or ill-typed fields load as the defaults.
export function decodeGammaState(text: string): GammaSavedState {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ...DEFAULT_GAMMA_STATE };
  }
  if (!isObject(v)) return { ...DEFAULT_GAMMA_STATE };
  const files = Array.isArray(v.selectedFiles) ? v.selectedFiles.filter((f): f is string => typeof f === 'string').slice(0, MAX_FILES) : [];
  const mode = GAMMA_MODES.some((m) => m.id === v.selectedMode) ? (v.selectedMode as GammaMode) : 'deep';
  const gammaUrl = str(v.currentGammaUrl);
  return {
    selectedFiles: files,
    inputText: str(v.inputText),
    slidesValue: num(v.slidesValue, 10, 8, 16),
    ratioValue: num(v.ratioValue, 50, 0, 100),
    selectedMode: mode,
    currentGammaUrl: gammaUrl,
    currentEmbedUrl: str(v.currentEmbedUrl) || gammaUrl,
  };
}

export function decodeGammaHistory(text: string): GammaHistoryEntry[] {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  const out: GammaHistoryEntry[] = [];
  for (const e of v) {
    if (!isObject(e) || typeof e.id !== 'string' || typeof e.gammaUrl !== 'string') continue;
    out.push({ id: e.id, title: str(e.title, 'Untitled Presentation'), slides: num(e.slides, 0, 0, 1000), date: str(e.date), gammaUrl: e.gammaUrl, embedUrl: str(e.embedUrl) || e.gammaUrl, mode: str(e.mode) });
  }
  return out.slice(0, MAX_HISTORY);
}

export const encodeJson = (v: unknown) => `${JSON.stringify(v, null, 2)}\n`;

// ---- forging ------------------------------------------------------------------------------

export interface ForgeRequest {
  content: string;
  slides: number;
  imageRatio: number;
  mode: GammaMode;
  output_language: string;
  instruction?: string;
}

export interface ForgeDeps {
  serverUrl: string;
  apiKey: string;
  fetchImpl?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
  pollIntervalMs?: number;
  pollLimit?: number;
  timeoutMs?: number;
  onNotice?: (text: string) => void;
  onLog?: (text: string) => void;
  now?: () => Date;
}

export type ForgeOutcome =
  | { kind: 'success'; entry: GammaHistoryEntry }
  | { kind: 'polled'; gammaUrl: string }
  | { kind: 'failed'; message: string };

const base = (u: string) => u.replace(/\/+$/, '');

async function jsonOf(res: Response): Promise<Record<string, unknown>> {
  const v = await res.json().catch(() => ({}));
  return isObject(v) ? v : {};
}

// Posts the forge request; a timeout answer is followed by polling its status.
export async function forge(request: ForgeRequest, deps: ForgeDeps): Promise<ForgeOutcome> {
  const f = deps.fetchImpl ?? fetch;
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${deps.apiKey}` };
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), deps.timeoutMs ?? 600_000);
  let res: Response;
  let answer: Record<string, unknown>;
  try {
    res = await f(`${base(deps.serverUrl)}/gamma/forge`, { method: 'POST', headers, body: JSON.stringify(request), signal: ctl.signal, credentials: 'omit' });
    answer = await jsonOf(res);
  } catch (e) {
    return { kind: 'failed', message: e instanceof Error ? e.message : String(e) };
  } finally {
    clearTimeout(timer);
  }
  if (!res.ok) return { kind: 'failed', message: str(answer.message) || `HTTP ${res.status}` };
  if (answer.status === 'success') {
    const gammaUrl = str(answer.gamma_url);
    const embedUrl = str(answer.embed_url) || gammaUrl;
    const slides = typeof answer.slides_generated === 'number' ? answer.slides_generated : request.slides;
    const now = deps.now?.() ?? new Date();
    const id = str(answer.generation_id) || String(now.getTime());
    return { kind: 'success', entry: { id, title: historyTitle(request.instruction ?? '', request.content), slides, date: historyDate(now), gammaUrl, embedUrl, mode: request.mode } };
  }
  if (answer.status === 'timeout') {
    const id = str(answer.generation_id);
    deps.onNotice?.(t('prism.studio.gamma_slow'));
    for (let i = 0; i < (deps.pollLimit ?? 30); i++) {
      await sleep(deps.pollIntervalMs ?? 10_000);
      try {
        const r = await f(`${base(deps.serverUrl)}/gamma/status/${encodeURIComponent(id)}`, { headers: { Authorization: `Bearer ${deps.apiKey}` }, credentials: 'omit' });
        const s = await jsonOf(r);
        if (r.ok && s.status === 'completed' && typeof s.gammaUrl === 'string') return { kind: 'polled', gammaUrl: s.gammaUrl };
        deps.onLog?.(`[Gamma] poll ${i + 1}: ${str(s.status) || `HTTP ${r.status}`}`);
      } catch (e) {
        deps.onLog?.(`[Gamma] poll ${i + 1} failed: ${e instanceof Error ? e.message : String(e)}`);
      }
    }
    return { kind: 'failed', message: t('prism.studio.gamma_too_long') };
  }
  return { kind: 'failed', message: str(answer.error) || t('prism.studio.gamma_failed') };
}
