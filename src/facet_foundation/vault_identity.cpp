/*
 * Gives a Vault a stable id and settles which folder on this machine may use it. The id lives
 * inside the Vault in `.sarvoketra/vault.json`, while a claim under the application data folder
 * records the canonical path that holds it. resolve_vault_identity takes the process mutex, then
 * the lock file, reads or creates the identity, canonicalizes the path and runs claim_loop, which
 * may give a copied Vault a new id. The two folder functions at the end build on that result, so
 * they use the settled id and not simply the one first read.
 */
#include "facet_foundation/vault_identity.hpp"

#include <cerrno>

#include "facet_foundation/file_steps.hpp"
#include "platform/fs.hpp"
#include "platform/mutex.hpp"
#include "platform/random.hpp"
#include "records/record.hpp"

namespace sv::facet_foundation::detail {

// Content of vault.json, which travels with the Vault when its folder is moved or copied.
// schema_version starts at 0, a value read_identity_file refuses.
struct IdentityDocument {
  std::string schema;
  uint32_t schema_version = 0;
  std::string vault_id;
};

// Content of `vaults/<vault_id>/.vault-root.json` under the application data folder. It stays on
// the machine when a Vault is copied, which is how claim_loop can tell the copy from the original.
struct LocalVaultClaim {
  std::string schema;
  std::string vault_id;
  std::string vault_path;
};

}  // namespace sv::facet_foundation::detail

// The specialization has to stand in a namespace enclosing sv::records and before the first
// read_text of this type, so namespace sv is closed above and reopened afterwards.
template <>
struct sv::records::Record<sv::facet_foundation::detail::IdentityDocument> {
  static constexpr std::string_view name = "VaultIdentity";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("schema", &facet_foundation::detail::IdentityDocument::schema), req("schema_version", &facet_foundation::detail::IdentityDocument::schema_version),
                 req("vault_id", &facet_foundation::detail::IdentityDocument::vault_id)};
};

template <>
struct sv::records::Record<sv::facet_foundation::detail::LocalVaultClaim> {
  static constexpr std::string_view name = "LocalVaultClaim";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("schema", &facet_foundation::detail::LocalVaultClaim::schema), req("vault_id", &facet_foundation::detail::LocalVaultClaim::vault_id),
                 req("vault_path", &facet_foundation::detail::LocalVaultClaim::vault_path)};
};

namespace sv {

namespace {

using platform::Env;
using platform::kCwd;
using Kind = VaultIdentityErrorKind;
using facet_foundation::detail::IdentityDocument;
using facet_foundation::detail::LocalVaultClaim;

// Both schema strings are written by the encoders and compared on reading, so changing one makes
// files already on disk fail the check.
constexpr std::string_view kIdentitySchema = "sarvoketra.vault";
constexpr std::string_view kClaimSchema = "sarvoketra.local-vault-claim.v1";
constexpr int kMaxClaimRounds = 32;

// Serializes whole resolutions among the threads of this process. It is a function-local static,
// so it is constructed on first use and that construction is thread-safe.
platform::PoisonableMutex& claim_mutex() {
  static platform::PoisonableMutex m;
  return m;
}
// Held only around read_or_create_identity and taken while claim_mutex is already held; taking
// them in the opposite order elsewhere could deadlock.
platform::PoisonableMutex& file_mutex() {
  static platform::PoisonableMutex m;
  return m;
}

VaultIdentityError err(Kind kind, std::string message) { return {kind, std::move(message)}; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts the simple (32 hex), hyphenated, braced and URN forms.
Result<void, std::string> parse_uuid(std::string_view s) {
  std::string_view body = s;
  // The lengths follow from the 36-character hyphenated form: 9 for "urn:uuid:" plus 36 is 45, and
  // two braces plus 36 is 38. Only these wrappers are removed, so a prefix or braces around 32
  // plain digits end in the length error.
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  if (body.size() == 32) {
    for (size_t i = 0; i < 32; ++i) {
      // Positions are counted from 1 within the body, after any wrapper is gone, while the length
      // error at the end reports the size of the whole input.
      if (!is_hex(body[i])) return fail("invalid character: found `" + std::string(1, body[i]) + "` at " + std::to_string(i + 1));
    }
    return {};
  }
  if (body.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23. Version
      // and variant digits are not examined.
      bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? body[i] != '-' : !is_hex(body[i]))
        return fail("invalid character: found `" + std::string(1, body[i]) + "` at " + std::to_string(i + 1));
    }
    return {};
  }
  return fail("invalid length: expected length 32 for simple format, found " + std::to_string(s.size()));
}

std::string encode_identity(std::string_view vault_id) {
  facet_foundation::DocumentWriter w;
  w.string("schema", kIdentitySchema);
  w.uint("schema_version", 1);
  w.string("vault_id", vault_id);
  return w.finish() + "\n";
}

std::string encode_claim(std::string_view vault_id, std::string_view vault_path) {
  facet_foundation::DocumentWriter w;
  w.string("schema", kClaimSchema);
  w.string("vault_id", vault_id);
  w.string("vault_path", vault_path);
  return w.finish() + "\n";
}

// Reads without repairing: a file that is present but unusable gives an error, so a damaged
// identity is not silently exchanged for a new id that would cut the Vault off from its local
// data.
Result<IdentityDocument, VaultIdentityError> read_identity_file(Env& env, const std::string& path) {
  auto text = platform::read_file(env, path, 1 << 20);
  if (!text) return fail(err(Kind::MalformedVaultIdentity, "Failed to read vault identity " + path + ": " + text.error().message()));
  auto doc = records::read_text<IdentityDocument>(*text);
  if (!doc) {
    return fail(err(Kind::MalformedVaultIdentity,
                    "Malformed vault identity " + path + " (refusing automatic replacement): " + doc.error()));
  }
  if (doc->schema != kIdentitySchema || doc->schema_version != 1) {
    return fail(err(Kind::MalformedVaultIdentity, "Unsupported vault identity at " + path + ": schema=" + doc->schema +
                                                      " version=" + std::to_string(doc->schema_version)));
  }
  // The id later becomes a folder name under `vaults`, and the accepted forms leave no room for a
  // slash or a dot. The text is kept as spelled, so the same UUID in upper and lower case is two
  // different ids to the comparisons in claim_loop.
  if (auto u = parse_uuid(doc->vault_id); !u) {
    return fail(err(Kind::IoFailed,
                    "Invalid vault_id in " + path + " (refusing to overwrite shared identity): " + u.error()));
  }
  return std::move(doc).value();
}

// publish_words opens the message only for the Rename step, letting the two callers word that
// failure differently.
std::string step_message(const facet_foundation::PublishError& e, const std::string& temp, const std::string& target,
                         std::string_view publish_words) {
  switch (e.step) {
    case facet_foundation::PublishStep::Create: return "Failed to create " + temp + ": " + e.error.message();
    case facet_foundation::PublishStep::Write: return "Failed to write " + temp + ": " + e.error.message();
    case facet_foundation::PublishStep::Sync: return "Failed to sync " + temp + ": " + e.error.message();
    case facet_foundation::PublishStep::Rename:
      return std::string(publish_words) + temp + " -> " + target + ": " + e.error.message();
    case facet_foundation::PublishStep::SyncDir: return "Failed to sync " + platform::parent_path(target) + ": " + e.error.message();
  }
  // Reached only for a value outside the enumeration.
  return {};
}

// Replaces `target` through ".{name}.{uuid}.tmp" beside it.
Result<void, VaultIdentityError> write_json_replace_atomic(Env& env, const std::string& target, std::string_view bytes) {
  std::string parent = platform::parent_path(target);
  if (parent.empty() || parent == target) return fail(err(Kind::IoFailed, "JSON target has no parent: " + target));
  // For a claim this is what creates the `vaults/<vault_id>` folder the first time an id is
  // claimed.
  if (auto m = platform::mkdirs(env, parent); !m)
    return fail(err(Kind::IoFailed, "Failed to create " + parent + ": " + m.error().message()));
  // A fresh UUID in the name keeps two writers of the same target from sharing one temporary file,
  // and placing it beside the target keeps the rename within one folder.
  std::string temp = platform::join_path(
      parent, facet_foundation::bounded_name(".", platform::file_name(target), "." + platform::uuid_v4() + ".tmp"));
  auto p = facet_foundation::publish_file(env, temp, target, bytes);
  if (!p) return fail(err(Kind::IoFailed, step_message(p.error(), temp, target, "Failed to publish ")));
  return {};
}

// Creates vault.json without replacing anything that appeared meanwhile.
Result<void, VaultIdentityError> publish_vault_identity(Env& env, const std::string& temp, std::string_view bytes,
                                                        const std::string& target) {
  facet_foundation::PublishOptions o;
  o.replace = false;
  auto p = facet_foundation::publish_file(env, temp, target, bytes, o);
  if (!p) {
    // EEXIST at the rename means another writer created vault.json first, and that counts as
    // success. The id in `bytes` is then not the one on disk, so the caller has to read the file
    // back.
    if (p.error().step == facet_foundation::PublishStep::Rename && p.error().error.code == EEXIST) return {};
    Kind kind = p.error().step == facet_foundation::PublishStep::Rename ? Kind::MalformedVaultIdentity : Kind::IoFailed;
    return fail(err(kind, step_message(p.error(), temp, target, "Failed to publish vault identity ")));
  }
  return {};
}

// Example with two processes that both find no file: the first publishes id A, the second fails
// its rename with EEXIST, gets success from publish_vault_identity, and the final read gives A to
// both.
Result<IdentityDocument, VaultIdentityError> read_or_create_identity(Env& env, const std::string& root) {
  auto root_st = env.stat(kCwd, root, true);
  if (!root_st || root_st->type != platform::FileType::Directory)
    return fail(err(Kind::InvalidVaultRoot, "Vault root is not a directory: " + root));
  const std::string folder = platform::join_path(root, ".sarvoketra");
  const std::string path = platform::join_path(folder, "vault.json");
  auto unknown = [&](const platform::SysError& e) {
    return err(Kind::MalformedVaultIdentity, "Failed to read vault identity " + path + ": " + e.message());
  };
  auto pr = facet_foundation::presence_of(env, path);
  if (pr.presence == facet_foundation::Presence::Unknown) return fail(unknown(pr.error));
  if (pr.presence == facet_foundation::Presence::Present) return read_identity_file(env, path);
  if (auto m = platform::mkdirs(env, folder); !m)
    return fail(err(Kind::IoFailed, "Failed to create " + folder + ": " + m.error().message()));
  // Asked again because the file may have appeared while the folder was being made. The publish
  // without replacement covers the time that remains after this check.
  pr = facet_foundation::presence_of(env, path);
  if (pr.presence == facet_foundation::Presence::Unknown) return fail(unknown(pr.error));
  if (pr.presence == facet_foundation::Presence::Present) return read_identity_file(env, path);
  const std::string temp = platform::join_path(folder, ".vault.json." + platform::uuid_v4() + ".tmp");
  SV_TRY(publish_vault_identity(env, temp, encode_identity(platform::uuid_v4()), path));
  return read_identity_file(env, path);
}

Result<void, VaultIdentityError> write_claim(Env& env, const std::string& claim_path, const std::string& vault_id,
                                             const std::string& canonical) {
  return write_json_replace_atomic(env, claim_path, encode_claim(vault_id, canonical));
}

// vault_id is taken by value because a round may change it; the result can differ from the id
// passed in. Moved Vault: the claim for X names /a, /a is gone, so the claim is rewritten to /b
// and X is kept. Copied Vault: /a still exists and /b also holds X, so /b gets a new id Y, and the
// next round finds no claim for Y, writes one and returns Y.
Result<std::string, VaultIdentityError> claim_loop(Env& env, const std::string& root, const std::string& vaults,
                                                   const std::string& canonical, std::string vault_id) {
  const std::string identity_path = platform::join_path(platform::join_path(root, ".sarvoketra"), "vault.json");
  // Each round either returns or carries a different id into the next one; the bound stops the
  // loop if the claims met keep belonging to other existing folders.
  for (int round = 0; round < kMaxClaimRounds; ++round) {
    const std::string claim_path = platform::join_path(platform::join_path(vaults, vault_id), ".vault-root.json");
    auto pr = facet_foundation::presence_of(env, claim_path);
    if (pr.presence == facet_foundation::Presence::Absent) {
      SV_TRY(write_claim(env, claim_path, vault_id, canonical));
      return vault_id;
    }
    // An Unknown presence is turned into a failed read so that both kinds of failure share the
    // error below. Treating it as Absent would overwrite a claim that may belong to another Vault.
    auto text = pr.presence == facet_foundation::Presence::Unknown
                    ? platform::SysResult<std::string>(fail(pr.error))
                    : platform::read_file(env, claim_path, 1 << 20);
    if (!text) {
      return fail(err(Kind::MalformedLocalClaim,
                      "Failed to read local vault claim " + claim_path + ": " + text.error().message()));
    }
    auto claim = records::read_text<LocalVaultClaim>(*text);
    if (!claim) {
      return fail(err(Kind::MalformedLocalClaim,
                      "Malformed local vault claim " + claim_path + " (refusing index reuse): " + claim.error()));
    }
    // The claim must name the same id as the folder it lies in; a claim file copied between id
    // folders is refused.
    if (claim->schema != kClaimSchema || claim->vault_id != vault_id)
      return fail(err(Kind::MalformedLocalClaim, "Invalid local vault claim at " + claim_path));
    // A plain string comparison, which works because canonical comes from realpath. Opened through
    // a link, the same Vault would otherwise look like a second folder and lose its id.
    if (claim->vault_path == canonical) return vault_id;
    // Only a path that is certainly gone counts as moved; anything else keeps the
    // other Vault's claim.
    auto other = facet_foundation::presence_of(env, claim->vault_path);
    if (other.presence == facet_foundation::Presence::Absent) {
      SV_TRY(write_claim(env, claim_path, vault_id, canonical));
      return vault_id;
    }
    // Read again before replacing: if vault.json has received another id in the meantime, that id
    // is adopted instead of being overwritten.
    auto again = read_identity_file(env, identity_path);
    if (!again) return fail(std::move(again).error());
    if (again->vault_id == vault_id) {
      // Only the identity of the Vault being resolved changes. The folder named in the claim keeps
      // both its id and its claim.
      SV_TRY(write_json_replace_atomic(env, identity_path, encode_identity(platform::uuid_v4())));
      // The next round uses what is really on disk, not the id just generated.
      auto fresh = read_identity_file(env, identity_path);
      if (!fresh) return fail(std::move(fresh).error());
      vault_id = fresh->vault_id;
    } else {
      vault_id = again->vault_id;
    }
  }
  return fail(err(Kind::IoFailed, "Failed to settle the local claim of " + canonical));
}

}  // namespace

// Gives each kind a fixed code string. The return after the switch covers values outside the
// enumeration.
std::string_view vault_identity_error_code(VaultIdentityErrorKind kind) {
  switch (kind) {
    case Kind::IoFailed: return "identity-io-failed";
    case Kind::LockFailed: return "identity-lock-failed";
    case Kind::InvalidVaultRoot: return "invalid-vault-root";
    case Kind::MalformedVaultIdentity: return "malformed-vault-identity";
    case Kind::MalformedLocalClaim: return "malformed-local-claim";
  }
  return "identity-io-failed";
}

Result<VaultIdentity, VaultIdentityError> resolve_vault_identity(Env& env, const std::string& vault_path,
                                                                 const std::string& app_data_dir) {
  // Taken before the lock file and held until return. Since lock_fd is declared later it is
  // destroyed first, so the file lock goes before the mutex does.
  auto claim_guard = claim_mutex().lock();
  const std::string vaults = platform::join_path(app_data_dir, "vaults");
  if (auto m = platform::mkdirs(env, vaults); !m) return fail(err(Kind::IoFailed, "VAULT_IDENTITY_IO_FAILED"));
  // The file serves only as something to lock against other processes; its content is neither read
  // nor written here. nofollow refuses a symbolic link under that name.
  platform::OpenFlags lf;
  lf.mode = platform::OpenMode::ReadWrite;
  lf.create = true;
  lf.nofollow = true;
  auto lock_fd = env.open(kCwd, platform::join_path(vaults, ".vault-identity-claim.lock"), lf);
  if (!lock_fd) return fail(err(Kind::LockFailed, "VAULT_IDENTITY_LOCK_FAILED"));
  if (auto l = env.lock(lock_fd->get(), platform::LockKind::Exclusive, false); !l)
    return fail(err(Kind::LockFailed, "VAULT_IDENTITY_LOCK_FAILED"));

  // Calling the lambda on the spot limits file_guard to this one step, so file_mutex is free again
  // before claim_loop starts.
  Result<IdentityDocument, VaultIdentityError> identity = [&] {
    auto file_guard = file_mutex().lock();
    return read_or_create_identity(env, vault_path);
  }();
  if (!identity) return fail(std::move(identity).error());

  // Comes after the identity step, which has already checked that the path is a folder, so a wrong
  // path is reported as InvalidVaultRoot and not as a failed canonicalization.
  auto canonical = env.realpath(vault_path);
  if (!canonical) {
    return fail(err(Kind::IoFailed, "Failed to canonicalize vault " + vault_path + ": " + canonical.error().message()));
  }
  auto id = claim_loop(env, vault_path, vaults, *canonical, identity->vault_id);
  if (!id) return fail(std::move(id).error());
  // The id comes from claim_loop, not from identity, which may hold the id of the Vault this one
  // was copied from.
  return VaultIdentity{std::move(canonical).value(), std::move(id).value()};
}

// These names are part of the path on disk, so changing one makes the program look in a new folder
// and leave the existing index behind.
std::string_view local_index_folder_name(LocalIndexKind kind) {
  switch (kind) {
    case LocalIndexKind::Embeddings: return "embeddings";
    case LocalIndexKind::SearchIndex: return "search-index";
    case LocalIndexKind::CrystalIndex: return "crystal-index";
    case LocalIndexKind::IsotopeIndex: return "isotope-index";
    case LocalIndexKind::FacetCatalog: return "facet-catalog";
  }
  return "embeddings";
}

// Resolving the identity takes both locks and can write files, so this is more than building a
// path. With id X and SearchIndex the result is `<app_data_dir>/vaults/X/search-index`, created if
// missing.
Result<std::string, std::string> local_index_dir(Env& env, const std::string& vault_path,
                                                 const std::string& app_data_dir, LocalIndexKind kind) {
  auto identity = resolve_vault_identity(env, vault_path, app_data_dir);
  if (!identity) return fail(std::move(identity).error().message);
  std::string dir = platform::join_path(platform::join_path(platform::join_path(app_data_dir, "vaults"), identity->vault_id),
                                        local_index_folder_name(kind));
  if (auto m = platform::mkdirs(env, dir); !m)
    return fail("Failed to create local index directory " + dir + ": " + m.error().message());
  return dir;
}

Result<FacetMediaCacheLocation, std::string> facet_media_cache_dir(Env& env, const std::string& vault_path,
                                                                   const std::string& app_data_dir,
                                                                   const std::string& cache_base) {
  // app_data_dir is needed only here, for the claim; the cache itself lies under cache_base.
  auto identity = resolve_vault_identity(env, vault_path, app_data_dir);
  if (!identity) return fail(std::move(identity).error().message);
  FacetMediaCacheLocation loc;
  loc.vault_id = identity->vault_id;
  loc.facet_media_root = platform::join_path(cache_base, "facet-media");
  loc.cache_dir = platform::join_path(platform::join_path(loc.facet_media_root, "vaults"), loc.vault_id);
  // Creating cache_dir also creates facet_media_root, which is one of its parents.
  if (auto m = platform::mkdirs(env, loc.cache_dir); !m) return fail(std::string("FACET_MEDIA_CACHE_UNAVAILABLE"));
  return loc;
}

}  // namespace sv
