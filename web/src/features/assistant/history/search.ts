// The conversation list as the history menu shows it: filtered by the search
// field (every word of the query in the title, case and accents ignored) and cut
// into its date groups, in the list's own order.
import { chatGroup, type ChatGroup, type ChatMeta } from './format';

export const CHAT_GROUP_ORDER: readonly ChatGroup[] = ['pinned', 'today', 'yesterday', 'last7', 'last30', 'older'];

export function normalizeForSearch(text: string): string {
  return text.normalize('NFKD').replace(/\p{M}+/gu, '').normalize('NFKC').toLocaleLowerCase().replace(/\s+/g, ' ').trim();
}

export function searchChatHistory(list: readonly ChatMeta[], query: string): ChatMeta[] {
  const terms = normalizeForSearch(query).split(' ').filter(Boolean);
  if (terms.length === 0) return [...list];
  return list.filter((m) => {
    const title = normalizeForSearch(m.title);
    return terms.every((term) => title.includes(term));
  });
}

export interface ChatListGroup {
  group: ChatGroup;
  items: ChatMeta[];
}

export function groupChatHistory(list: readonly ChatMeta[], now: Date): ChatListGroup[] {
  const by = new Map<ChatGroup, ChatMeta[]>();
  for (const m of list) {
    const g = chatGroup(m, now);
    by.set(g, [...(by.get(g) ?? []), m]);
  }
  return CHAT_GROUP_ORDER.filter((g) => by.has(g)).map((group) => ({ group, items: by.get(group)! }));
}
