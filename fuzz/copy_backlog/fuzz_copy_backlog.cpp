// Random copy receipts fed to the copy backlog: whatever the receipt says, the
// pass deletes nothing but a staging entry named ".sarvoketra-copy-" + the
// receipt's own UUID + ".staging" inside the Vault. The input is a receipt
// text when it parses as JSON; otherwise its bytes pick the receipt's state,
// folder, staging name and destination from tables, with raw text mixed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "json/json.hpp"
#include "vault_capabilities/recovery.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace {

namespace fs = std::filesystem;
using sv::json::Value;

constexpr const char* kUuid = "0b7e5f5c-3f7a-4d2e-9c1a-5e6f7a8b9c0d";
const std::string kOwnStaging = std::string(".sarvoketra-copy-") + kUuid + ".staging";

const fs::path& base() {
  static fs::path b = [] {
    auto made = sv::platform::make_temp_dir("sv-fuzz-backlog-");
    if (!made) std::abort();
    return fs::path(*made);
  }();
  return b;
}

void put(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  if (!sv::platform::write_file_atomic(sv::platform::default_env(), p.string(), bytes, true)) std::abort();
}

// A Vault with staging entries of this receipt and of others, in and out of it.
void lay_out() {
  std::error_code ec;
  fs::remove_all(base(), ec);
  const fs::path v = base() / "Vault";
  for (const char* folder : {"", "Dest", "Notes/deep", "SARVOKETRA", ".hidden"}) {
    put(v / folder / kOwnStaging / "inner.txt");
    put(v / folder / ".sarvoketra-copy-11111111-2222-4333-8444-555555555555.staging");
    put(v / folder / "keep.txt");
  }
  put(base() / "outside" / kOwnStaging);
  put(base() / "outside" / "keep.txt");
  fs::create_directory_symlink(base() / "outside", v / "Linked", ec);
  fs::create_directories(v / ".sarvoketra_sys/foundry-recovery/copy");
}

std::set<std::string> all_paths() {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(base()); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(base()).string());
  }
  return out;
}

std::string pick(const uint8_t*& p, const uint8_t* end, std::initializer_list<const char*> table) {
  if (p == end) return *table.begin();
  uint8_t b = *p++;
  if (b < 0xF0) return table.begin()[b % table.size()];
  size_t n = std::min<size_t>(static_cast<size_t>(b - 0xEF), static_cast<size_t>(end - p));
  std::string raw(reinterpret_cast<const char*>(p), n);
  p += n;
  return raw;
}

Value build_receipt(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = sv::json::parse(text)) return std::move(parsed).value();
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  Value r = Value::object();
  r.add("state", Value::string(pick(p, end, {"prepared", "staging_verified", "staging_cleanup_deferred",
                                             "copy_aborted_staging_cleaned", "filesystem_copied_projections_pending"})));
  r.add("destination_parent", Value::string(pick(p, end, {".", "Dest", "Notes/deep", "SARVOKETRA", ".hidden",
                                                          "Linked", "..", "/tmp", "Missing", "Dest/keep.txt"})));
  std::string own = kOwnStaging;
  r.add("staging_name", Value::string(pick(p, end, {own.c_str(), "../outside/keep.txt", "keep.txt",
                                                    ".sarvoketra-copy-11111111-2222-4333-8444-555555555555.staging",
                                                    ".sarvoketra-copy-/.staging", "..", "."})));
  r.add("destination_path", Value::string(pick(p, end, {"Dest/keep.txt", "Dest/new.txt", "", "../outside"})));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lay_out();
  const fs::path v = base() / "Vault";
  std::string receipt = sv::vault_capabilities::format_receipt(build_receipt(data, size));
  put(v / ".sarvoketra_sys/foundry-recovery/copy" / (std::string(kUuid) + ".json"), receipt);
  const std::set<std::string> before = all_paths();
  auto& env = sv::platform::default_env();
  auto root = sv::vault_capabilities::resolve_active_vault_root(env, v.string());
  if (!root) std::abort();
  (void)sv::vault_capabilities::recover_copy_backlog(env, *root);
  const std::set<std::string> after = all_paths();
  for (const auto& p : before) {
    if (after.count(p) != 0) continue;
    fs::path gone(p);
    // Only the own staging entry (and what lies inside it) of a Vault folder may go.
    bool allowed = false;
    for (fs::path at = gone; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
      if (at.filename() == kOwnStaging) {
        const std::string folder = at.parent_path().string();
        allowed = folder.rfind("Vault", 0) == 0 && folder.find("/.") == std::string::npos &&
                  folder.find("Linked") == std::string::npos && folder != "Vault/SARVOKETRA";
        break;
      }
    }
    if (!allowed) std::abort();
  }
  return 0;
}
