// Facts about a deck for the Settings tab.
import type { Presentation } from '../format/deck';

export function deckInfo(text: string, p: Presentation | null) {
  const words = text.split(/\s+/).filter((w) => w !== '').length;
  const created = p ? String(p.frontmatter.created_at ?? '') : '';
  const date = created ? new Date(created) : null;
  return {
    created: date && !Number.isNaN(date.getTime()) ? date.toLocaleDateString() : created,
    slides: p?.slides.length ?? 0,
    words,
    characters: text.length,
    withImages: p?.slides.filter((s) => !!s.image || (s.imageUrls?.length ?? 0) > 0).length ?? 0,
    withNotes: p?.slides.filter((s) => !!s.speakerNotes).length ?? 0,
    minutes: Math.max(1, Math.round(words / 150)),
  };
}
