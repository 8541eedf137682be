// Public share links: the deck's HTML page uploaded to the cloud service under a
// slug that an update keeps, so the address stays the same; the link goes into the
// deck's front matter. A deck in a private folder is never shared (nor any deck while
// the private set is not known), and its page embeds no private image.
import { t } from '../../../platform/i18n';
import { deckParts } from '../format/deck';
import type { Presentation } from '../format/deck';
import type { ImageEmbedder } from './embed';
import { exportDeckHtml, type ChartPictures } from './html';

export const DEFAULT_SHARE_HOST = 'https://share.sarvoketra.app';
export const SHARE_HOST_SETTING = 'sarvoketra.prism.shareHost';
export const SHARE_FIELDS = ['share_url', 'share_slug', 'shared_at'] as const;

export function shareSlug(title: string, now: number = Date.now()): string {
  const part = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40);
  return `${part || 'prism'}-${now.toString(36).slice(-6)}`;
}

export interface ShareOptions {
  serverUrl: string;
  apiKey?: string;
  onProgress?: (text: string) => void;
  existingSlug?: string;
  shareHost?: string;
  embedder: ImageEmbedder;
  chartPictures?: ChartPictures;
  fetchImpl?: typeof fetch;
  now?: () => number;
}

export class ShareError extends Error {}

export async function shareDeck(presentation: Presentation, themeId: string, options: ShareOptions): Promise<{ url: string; slug: string }> {
  const progress = options.onProgress ?? (() => undefined);
  const now = options.now ?? Date.now;
  progress(t('prism.studio.share_generating_html'));
  const html = await exportDeckHtml(presentation, themeId, { embedder: options.embedder, chartPictures: options.chartPictures });
  const fm = presentation.frontmatter;
  const title = typeof fm.title === 'string' && fm.title.trim() !== '' ? fm.title.trim() : 'Untitled Presentation';
  const slug = options.existingSlug?.trim() || shareSlug(title === 'Untitled Presentation' ? '' : title, now());
  progress(t('prism.studio.share_uploading'));
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (options.apiKey) headers.Authorization = `Bearer ${options.apiKey}`;
  const res = await (options.fetchImpl ?? fetch)(`${options.serverUrl.replace(/\/+$/, '')}/api/prism/share/upload`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ title, slug, html, slide_count: presentation.slides.length, theme: themeId }),
    credentials: 'omit',
  });
  if (!res.ok) {
    const body = await res.text().catch(() => '');
    throw new ShareError(t('prism.studio.share_failed_status', { status: res.status, body: body || t('prism.studio.share_unknown_error') }));
  }
  const answer = (await res.json().catch(() => ({}))) as { url?: unknown; slug?: unknown };
  const finalSlug = typeof answer.slug === 'string' && answer.slug !== '' ? answer.slug : slug;
  const host = (options.shareHost || DEFAULT_SHARE_HOST).replace(/\/+$/, '');
  const url = typeof answer.url === 'string' && /^https?:\/\//i.test(answer.url) ? answer.url : `${host}/s/${encodeURIComponent(finalSlug)}`;
  progress(t('prism.studio.share_done'));
  return { url, slug: finalSlug };
}

const quoted = (v: string) => `'${v.replace(/[\r\n]+/g, ' ').replace(/'/g, "''")}'`;

// The three share fields, once each, at the end of the front matter (earlier lines of
// these keys removed); a deck without front matter gets one.
export function writeShareFields(text: string, fields: { url: string; slug: string; at: string }): string {
  const lines = [`share_url: ${quoted(fields.url)}`, `share_slug: ${quoted(fields.slug)}`, `shared_at: ${quoted(fields.at)}`];
  const parts = deckParts(text);
  if (!parts.frontmatter) return `---\n${lines.join('\n')}\n---\n\n${text.trimStart()}`;
  const { innerStart, innerEnd } = parts.frontmatter;
  const inner = innerEnd > innerStart ? text.slice(innerStart, innerEnd) : '';
  const kept = inner.split('\n').filter((l) => !SHARE_FIELDS.some((k) => new RegExp(`^${k}\\s*:`).test(l)));
  while (kept.length > 0 && kept[kept.length - 1].trim() === '') kept.pop();
  const block = [...kept, ...lines].join('\n');
  const head = text.slice(0, parts.frontmatter.start);
  return `${head}---\n${block}${text.slice(innerEnd)}`;
}

// The link shown after an update: viewers reload the page.
export const freshLink = (url: string, now: number = Date.now()) => `${url}${url.includes('?') ? '&' : '?'}v=${now}`;
