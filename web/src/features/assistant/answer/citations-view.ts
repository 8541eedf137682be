// The rows of an answer's source list: numbered in the order the sources arrived,
// titled by their title, else their address, else as untitled, with where in the
// source the answer drew from.
import type { ProviderCitation } from '../chat/citations';

export interface CitationRow {
  number: number;
  title: { text: string } | { key: string };
  location: { key: string; values?: Record<string, number> } | null;
  excerpt: string | null;
  url: string | null;
}

function locationOf(c: ProviderCitation): CitationRow['location'] {
  if (c.startPage !== undefined) {
    const end = c.endPage;
    return end !== undefined && end > c.startPage
      ? { key: 'chat.citation_pages', values: { start: c.startPage, end } }
      : { key: 'chat.citation_page', values: { page: c.startPage } };
  }
  if (c.startChar !== undefined && c.endChar !== undefined) return { key: 'chat.citation_chars', values: { start: c.startChar, end: c.endChar } };
  if (c.kind === 'encountered_source') return { key: 'chat.citation_encountered_source' };
  return null;
}

export function citationRows(list: readonly ProviderCitation[]): CitationRow[] {
  return list.map((c, i) => ({
    number: i + 1,
    title: c.title ? { text: c.title } : c.url ? { text: c.url } : { key: 'chat.citation_untitled' },
    location: locationOf(c),
    excerpt: c.excerpt ?? null,
    url: c.url ?? null,
  }));
}
