// The request checks that vault_move and vault_copy share: an entry leaving its
// parent for a destination parent, refused in the operation's own words. The
// path and namespace checks take no lock and run before the mutation lock; the
// scan runs with it held.
#pragma once

#include <string>

#include "vault_capabilities/tree_mutations.hpp"

namespace sv::vault_capabilities {

// How an operation names itself in its refusals: "move" and "moved", or "copy"
// and "copied".
struct RelocationWords {
  std::string verb;
  std::string done;
};

// A request whose paths passed check_relocation_paths.
struct RelocationPaths {
  VaultRoot root;
  Components source;
  Components dest;
  Components source_parent;
  std::string source_path;  // the source's Vault path
  std::string dest_path;    // the destination parent's Vault path ("" for the root)
};

// In this order: the namespace expectation word and both expected revisions
// ("Vault namespace expectation must be master or sanctum." and the revision
// errors), the active Vault, the source path (not empty) and destination parent,
// then hidden, system-managed and reserved product root paths, and a
// destination inside the source. Request is VaultMoveRequest or VaultCopyRequest.
template <class Request>
CapResult<RelocationPaths> check_relocation_paths(platform::Env& env, const RelocationWords& words,
                                                  const Request& request, const std::string& vault_path);

// The source's classification when it matches `expected`, unless the source is
// a designated Sanctum root or the destination parent lies in another namespace.
CapResult<NamespaceClassification> check_relocation_namespace(const RelocationWords& words,
                                                              const RelocationPaths& paths,
                                                              const std::string& expected,
                                                              const ResidentRootsContext& context);

// The source entry and the destination parent, walked from the root; the parent
// must be an existing folder. Requires the mutation lock.
struct RelocationEntries {
  ResolvedEntry from;
  ResolvedEntry to;
};
CapResult<RelocationEntries> scan_relocation_entries(platform::Env& env, const RelocationWords& words,
                                                     const RelocationPaths& paths);

}  // namespace sv::vault_capabilities
