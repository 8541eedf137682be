// Embedding store: the per-Vault vector store, empty until embedding_open_vault runs.
#pragma once

namespace sv {

struct EmbeddingState {};

}  // namespace sv
