// The bodies of the interface's Vault file rows: each finds the authorized Vault
// root that holds its path (the innermost when roots nest), then runs its file
// operation once on the blocking pool and answers its record or its refusal when
// it is done (the runtime thread is free meanwhile).
#include <algorithm>

#include "vault_capabilities/commands.hpp"
#include "vault_capabilities/vault_files.hpp"

namespace sv::vault_capabilities {

using namespace sv::dispatch;

namespace {

// The most entries one walk answers.
constexpr uint64_t kWalkLimit = 1'000'000;

Reply refused(const VaultFileError& e) { return Reply::error_json(records::to_json(e)); }

template <class T>
Reply answer(const FileResult<T>& r) {
  // A refusal goes out as its JSON record. Operations without a value answer null; the
  // compile-time branch is needed because a void result has nothing to hand to Reply::of.
  if (!r) return refused(r.error());
  if constexpr (std::is_void_v<T>) {
    return Reply::null();
  } else {
    return Reply::of(r.value());
  }
}

FileResult<VaultFileLocation> location(Invocation& inv, platform::Env& env, const dispatch::VaultRoot& p) {
  // The root is looked up by the resolved path, while the file is then located by the path as it
  // was sent, which is also the one named in the refusal.
  auto root = inv.app().authorized_root_of(p.resolved);
  if (!root) {
    return fail(VaultFileError{std::string(kFileOutsideVault), "Path is not inside an authorized Vault: " + p.path,
                               std::nullopt});
  }
  return locate_vault_file(env, *root, p.path);
}

// Runs `op(env, location)` on the blocking pool for a path-taking row; its
// answer goes out from there, and the runtime thread is free meanwhile.
template <class F>
Reply on_path(Invocation& inv, const dispatch::VaultRoot& p, F op) {
  // Located before the work is queued, so a path outside every authorized Vault is refused at once
  // and takes no worker.
  auto at = location(inv, inv.env(), p);
  if (!at) return refused(at.error());
  // The worker runs after this function has returned, so the location and the operation are moved
  // into it. `env` is only referenced and must outlive the work.
  return inv.blocking_reply([&env = inv.env(), at = std::move(at).value(), op = std::move(op)]() mutable {
    return answer(op(env, at));
  });
}

template <class F>
Reply on_two_paths(Invocation& inv, const dispatch::VaultRoot& a, const dispatch::VaultRoot& b, F op) {
  // Each path finds its own root, so the two may lie in different Vaults. The first is checked
  // first; if both are outside, the refusal names `a`.
  auto from = location(inv, inv.env(), a);
  if (!from) return refused(from.error());
  auto to = location(inv, inv.env(), b);
  if (!to) return refused(to.error());
  return inv.blocking_reply(
      [&env = inv.env(), from = std::move(from).value(), to = std::move(to).value(), op = std::move(op)]() mutable {
        return answer(op(env, from, to));
      });
}

// The bytes of a write: text, or base64 bytes; exactly one of the two.
FileResult<std::string> content_of(const std::optional<std::string>& text, const std::optional<std::string>& base64) {
  auto invalid = [](std::string m) { return VaultFileError{std::string(kFileInvalid), std::move(m), std::nullopt}; };
  // Equal presence covers both wrong cases, neither given and both given. Presence counts, not
  // length: an empty text is valid content and gives an empty write.
  if (text.has_value() == base64.has_value()) return fail(invalid("A write carries either content or bytesBase64."));
  if (text) return *text;
  auto bytes = decode_file_base64(*base64);
  if (!bytes) return fail(invalid("bytesBase64 is not valid base64."));
  return std::move(bytes).value();
}

}  // namespace

// In each handler the parameters after `inv` are the arguments of the row in the order they are
// sent, so changing their order changes what the interface must send. Arguments used by the work
// are captured by value, because the worker outlives the handler's call.
void register_vault_file_commands(Bodies& b) {
  b.add("vault_file_read_text", [](Invocation& inv, const dispatch::VaultRoot& p) {
    return on_path(inv, p, [](platform::Env& env, const VaultFileLocation& at) { return read_vault_text(env, at); });
  });
  b.add("vault_file_read_bytes", [](Invocation& inv, const dispatch::VaultRoot& p) {
    return on_path(inv, p, [](platform::Env& env, const VaultFileLocation& at) { return read_vault_bytes(env, at); });
  });
  b.add("vault_file_write", [](Invocation& inv, const dispatch::VaultRoot& p, const std::optional<std::string>& text,
           const std::optional<std::string>& base64, const std::optional<std::string>& expected,
           std::optional<bool> parents, const std::optional<dispatch::RawBytes>& raw) {
          // Raw bytes beside the arguments stand for the content; then neither
          // content nor bytesBase64 may come too.
          if (raw && (text || base64)) {
            // Tested here because content_of knows nothing of raw bytes and would accept a text
            // that came beside them.
            return refused(VaultFileError{std::string(kFileInvalid),
                                          "A write with raw bytes carries neither content nor bytesBase64.", std::nullopt});
          }
          // Without raw bytes content_of decides, so a write that carries no content in any of the
          // three forms is refused before the path is looked at.
          auto bytes = raw ? FileResult<std::string>(raw->data) : content_of(text, base64);
          if (!bytes) return refused(bytes.error());
          // The second option separates this row from vault_file_create_new, which sets it to true
          // and passes no expected revision. Missing parent folders are asked for only when
          // `parents` is sent as true.
          VaultWriteOptions options{expected, false, parents.value_or(false)};
          return on_path(inv, p, [bytes = std::move(bytes).value(), options](platform::Env& env, const VaultFileLocation& at) {
            return write_vault_file(env, at, bytes, options);
          });
        });
  b.add("vault_file_create_new", [](Invocation& inv, const dispatch::VaultRoot& p, const std::optional<std::string>& text,
           const std::optional<std::string>& base64, std::optional<bool> parents) {
          // No raw bytes are taken in this row, so exactly one of text and base64 must come.
          auto bytes = content_of(text, base64);
          if (!bytes) return refused(bytes.error());
          VaultWriteOptions options{std::nullopt, true, parents.value_or(false)};
          return on_path(inv, p, [bytes = std::move(bytes).value(), options](platform::Env& env, const VaultFileLocation& at) {
            return write_vault_file(env, at, bytes, options);
          });
        });
  // The content is plain text here, with no base64 form; `expected` is handed on as it came, also
  // when it is absent.
  b.add("vault_file_append", [](Invocation& inv, const dispatch::VaultRoot& p, const std::string& text,
           const std::optional<std::string>& expected) {
          return on_path(inv, p, [text, expected](platform::Env& env, const VaultFileLocation& at) {
            return append_vault_file(env, at, text, expected);
          });
        });
  b.add("vault_file_mkdir", [](Invocation& inv, const dispatch::VaultRoot& p, std::optional<bool> recursive) {
          // An absent flag means false, so the recursive form has to be asked for.
          return on_path(inv, p, [r = recursive.value_or(false)](platform::Env& env, const VaultFileLocation& at) {
            return make_vault_folder(env, at, r);
          });
        });
  b.add("vault_file_remove", [](Invocation& inv, const dispatch::VaultRoot& p, std::optional<bool> recursive) {
          // Absent means false here too: removing a folder with its contents needs an explicit
          // true.
          return on_path(inv, p, [r = recursive.value_or(false)](platform::Env& env, const VaultFileLocation& at) {
            return remove_vault_entry(env, at, r);
          });
        });
  b.add("vault_file_rename", [](Invocation& inv, const dispatch::VaultRoot& from, const dispatch::VaultRoot& to,
           std::optional<bool> no_replace) {
          return on_two_paths(inv, from, to,
                              [replace = !no_replace.value_or(false)](platform::Env& env, const VaultFileLocation& a,
                                                                      const VaultFileLocation& b) {
                                return rename_vault_entry(env, a, b, replace);
                              });
        });
  b.add("vault_file_copy", [](Invocation& inv, const dispatch::VaultRoot& from, const dispatch::VaultRoot& to) {
          // Unlike the rename row, this one has no flag for an existing target; copy_vault_file
          // alone decides what happens then.
          return on_two_paths(inv, from, to, [](platform::Env& env, const VaultFileLocation& a, const VaultFileLocation& b) {
            return copy_vault_file(env, a, b);
          });
        });
  b.add("vault_file_stat", [](Invocation& inv, const dispatch::VaultRoot& p) {
    return on_path(inv, p, [](platform::Env& env, const VaultFileLocation& at) { return stat_vault_entry(env, at); });
  });
  b.add("vault_file_exists", [](Invocation& inv, const dispatch::VaultRoot& p) {
    auto at = location(inv, inv.env(), p);
    // A path that cannot be located is answered with false and not with an error, unlike in the
    // other rows. A caller therefore cannot tell a path outside the Vaults from a missing file.
    if (!at) return Reply::of(false);
    return inv.blocking_reply(
        [&env = inv.env(), at = std::move(at).value()] { return Reply::of(vault_entry_exists(env, at)); });
  });
  b.add("vault_file_walk", [](Invocation& inv, const dispatch::VaultRoot& p, std::optional<uint64_t> limit) {
    // The limit can lower the maximum but not raise it: 10 stays 10, 5,000,000 becomes 1,000,000,
    // and an absent limit gives 1,000,000. The minimum is taken in 64 bits before the cast, so a
    // huge value cannot be cut to a small one.
    const size_t most = static_cast<size_t>(std::min<uint64_t>(limit.value_or(kWalkLimit), kWalkLimit));
    return on_path(inv, p, [most](platform::Env& env, const VaultFileLocation& at) { return walk_vault(env, at, most); });
  });
  b.add("vault_file_list_folders", [](Invocation& inv, const dispatch::VaultRoot& p, const std::vector<std::string>& folders,
           std::optional<bool> with_times) {
          // Times are left out unless asked for. The whole list of folders is handled in one piece
          // of blocking work, with `p` as the one location that is authorized.
          return on_path(inv, p, [folders, times = with_times.value_or(false)](platform::Env& env, const VaultFileLocation& at) {
            return list_vault_folders(env, at, folders, times);
          });
        });
  b.add("vault_file_read_tag_texts", [](Invocation& inv, const dispatch::VaultRoot& p, const std::vector<std::string>& paths) {
    return on_path(inv, p, [paths](platform::Env& env, const VaultFileLocation& at) {
      // The size limit is fixed here and is not an argument of the row, so a caller cannot raise
      // it.
      return read_vault_tag_texts(env, at, paths, kVaultFileLimit);
    });
  });
  b.add("vault_file_read_dir", [](Invocation& inv, const dispatch::VaultRoot& p) {
    return on_path(inv, p, [](platform::Env& env, const VaultFileLocation& at) { return read_vault_folder(env, at); });
  });
}

}  // namespace sv::vault_capabilities
