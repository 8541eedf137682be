// Stock photos through the cloud service: search, and the download report the
// photo's terms ask for.
import { CLOUD_PATHS, cloudFetch, type CloudSettings } from '../../../platform/cloud';

export interface UnsplashPhoto {
  id: string;
  urls: { thumb: string; regular: string };
  user: { name: string };
  alt_description: string | null;
  links: { download_location: string };
}

export interface UnsplashPage {
  results: UnsplashPhoto[];
  total: number;
  total_pages: number;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function decodePhoto(v: unknown): UnsplashPhoto | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, any>;
  const thumb = str(o.urls?.thumb);
  const regular = str(o.urls?.regular);
  if (!/^https?:\/\//i.test(thumb) || !/^https?:\/\//i.test(regular)) return null;
  return { id: str(o.id), urls: { thumb, regular }, user: { name: str(o.user?.name) }, alt_description: typeof o.alt_description === 'string' ? o.alt_description : null, links: { download_location: str(o.links?.download_location) } };
}

export async function searchUnsplash(settings: CloudSettings, query: string, page: number, signal?: AbortSignal): Promise<UnsplashPage> {
  const res = await cloudFetch(settings, CLOUD_PATHS.prismUnsplashSearch, { query: { query, page, per_page: 12 }, signal });
  if (!res.ok) throw new Error(`Search failed (${res.status})`);
  const body = (await res.json()) as Record<string, unknown>;
  const results = Array.isArray(body.results) ? body.results.map(decodePhoto).filter((p): p is UnsplashPhoto => p !== null) : [];
  return { results, total: Number(body.total) || 0, total_pages: Number(body.total_pages) || 0 };
}

export async function reportUnsplashDownload(settings: CloudSettings, location: string): Promise<void> {
  if (!location) return;
  try {
    await cloudFetch(settings, CLOUD_PATHS.prismUnsplashDownload, { query: { download_location: location } });
  } catch (e) {
    console.warn('[Vized] Unsplash download report failed:', e);
  }
}

export const UNSPLASH_REFERRAL = 'utm_source=prism&utm_medium=referral';
