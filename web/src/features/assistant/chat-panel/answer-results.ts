// What a turn result adds to its answer beyond the text: the sources the provider
// cited, merged in arrival order without repeats.
import { mergeProviderCitations, normalizeProviderCitations } from '../chat/citations';
import { useChatStore } from './store';

export function mergeTurnCitations(messageId: string, result: unknown): void {
  const got = normalizeProviderCitations(result);
  if (got.length === 0) return;
  useChatStore.getState().updateMessage(messageId, (m) => ({ providerCitations: mergeProviderCitations(m.providerCitations ?? [], got) }));
}
