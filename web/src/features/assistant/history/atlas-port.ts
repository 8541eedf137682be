// Connects the conversation index to the rest of the assistant: step references
// check their digests and evidence quotes through it, and deleting a conversation
// retires its index first (so a reference to it reads as deleted, not missing).
import { setChatDeletedHook } from './store';
import { registerConversationIndexPort, type ConversationIndexPort } from '../context/evidence';
import { AtlasStore } from '../context/atlas';
import { messageStubs, sourcePrefixSha256ThroughOrdinal } from '../context/atlas-records';

export function conversationIndexPort(store: AtlasStore): ConversationIndexPort {
  return {
    async messageDigests(messages, ordinal) {
      const stubs = await messageStubs(messages.slice(0, ordinal));
      if (!Number.isSafeInteger(ordinal) || ordinal < 1 || stubs.length < ordinal) return null;
      return { contentSha256: stubs[ordinal - 1].content_sha256, prefixSha256: await sourcePrefixSha256ThroughOrdinal(stubs, ordinal) };
    },
    async evidenceQuote(vaultRoot, chatFilename, messages, entryId, ordinal) {
      const handle = await store.open(vaultRoot, chatFilename);
      const active = handle.activeAtlas;
      if (!active || handle.messages.length < messages.length) return null;
      for (const seg of active.segments) {
        const entry = seg.entries.find((e) => e.entry_id === entryId);
        if (entry) return entry.evidence.find((ev) => ev.ordinal === ordinal)?.quote ?? null;
      }
      return null;
    },
    newestRetirementReason: (vaultRoot, chatFilename) => store.latestAtlasRetirementReason(vaultRoot, chatFilename),
  };
}

export const atlasStore = new AtlasStore();

export function installConversationIndex(store: AtlasStore = atlasStore): void {
  registerConversationIndexPort(conversationIndexPort(store));
  setChatDeletedHook(async (vault, filename) => {
    try {
      await store.retireAtlas(vault, filename, 'conversation_deleted');
    } catch (e) {
      // a conversation without a creation identity has no index to retire
      console.warn('[Atlas] retirement on delete failed:', e);
    }
  });
}
