// Links of the outside video service: watch links (query "v"), short links, "/embed/"
// and "/shorts/" links. The service's host names are settings ("prism.videoHosts").

export interface VideoHosts {
  watch: string[]; // hosts of watch, embed and shorts links
  short: string[]; // hosts of short links ("/<id>")
  embed: string; // the privacy-enhanced player
  image: string; // thumbnails
  watchBase: string; // where "/watch?v=<id>" opens
}

export const DEFAULT_VIDEO_HOSTS: VideoHosts = {
  watch: ['www.youtube.com', 'youtube.com', 'm.youtube.com', 'music.youtube.com', 'www.youtube-nocookie.com'],
  short: ['youtu.be'],
  embed: 'www.youtube-nocookie.com',
  image: 'i.ytimg.com',
  watchBase: 'www.youtube.com',
};

let hosts: VideoHosts = DEFAULT_VIDEO_HOSTS;

const isHost = (v: unknown) => typeof v === 'string' && /^[a-z0-9.-]+(?::\d+)?$/i.test(v);

// Takes the hosts from a stored setting; anything malformed keeps the defaults.
export function configureVideoHosts(value: unknown): void {
  if (value === null || typeof value !== 'object') {
    hosts = DEFAULT_VIDEO_HOSTS;
    return;
  }
  const v = value as Partial<Record<keyof VideoHosts, unknown>>;
  const list = (x: unknown, d: string[]) => (Array.isArray(x) && x.length > 0 && x.every(isHost) ? (x as string[]).map((h) => h.toLowerCase()) : d);
  const one = (x: unknown, d: string) => (isHost(x) ? (x as string).toLowerCase() : d);
  hosts = {
    watch: list(v.watch, DEFAULT_VIDEO_HOSTS.watch),
    short: list(v.short, DEFAULT_VIDEO_HOSTS.short),
    embed: one(v.embed, DEFAULT_VIDEO_HOSTS.embed),
    image: one(v.image, DEFAULT_VIDEO_HOSTS.image),
    watchBase: one(v.watchBase, DEFAULT_VIDEO_HOSTS.watchBase),
  };
}

const ID = /^[A-Za-z0-9_-]{11}$/;

export function extractVideoId(link: string | null | undefined): string | null {
  if (!link) return null;
  let url: URL;
  try {
    url = new URL(link.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  const host = url.host.toLowerCase();
  const seg = url.pathname.split('/').filter(Boolean);
  let id: string | null = null;
  if (hosts.short.includes(host)) id = seg[0] ?? null;
  else if (hosts.watch.includes(host)) {
    if (seg[0] === 'watch') id = url.searchParams.get('v');
    else if (seg[0] === 'embed' || seg[0] === 'shorts') id = seg[1] ?? null;
  }
  return id && ID.test(id) ? id : null;
}

export const isVideoUrl = (link: string | null | undefined) => extractVideoId(link) !== null;
export const videoThumbnailUrl = (id: string) => `https://${hosts.image}/vi/${encodeURIComponent(id)}/hqdefault.jpg`;
export const videoThumbnailMaxUrl = (id: string) => `https://${hosts.image}/vi/${encodeURIComponent(id)}/maxresdefault.jpg`;
export const videoEmbedUrl = (id: string) => `https://${hosts.embed}/embed/${encodeURIComponent(id)}?rel=0&modestbranding=1&enablejsapi=1`;
export const videoWatchUrl = (id: string) => `https://${hosts.watchBase}/watch?v=${encodeURIComponent(id)}`;
