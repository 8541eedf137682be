/*
 * Records and reports which Vault owns the legacy memory persona, using one small JSON file as the
 * record. Claim and inspection enter through the same wrapper, which checks the Vault, takes the
 * process mutex, opens the folder, takes the file lock and then runs the given step. Inspection
 * only reads the state. A claim reads it, writes a file only if none exists, and reads it again,
 * so that its answer rests on what is on disk. Low-level errors are reduced to the claim codes
 * along the way.
 */
#include "settings_persona_resources/legacy_claim.hpp"

#include <cerrno>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"
#include "json/json.hpp"

namespace sv::settings_persona_resources {

namespace {

using platform::Env;

std::string code(std::string_view c) { return std::string(c); }

// Serializes claim and inspection within the process; the lock file does so
// across processes.
std::mutex& claim_mutex() {
  // The static is built on first use, which the language makes thread-safe, so every caller gets
  // the same mutex whatever the start-up order.
  static std::mutex mu;
  return mu;
}

// `<app data>/vaults`, created with its parents and opened without following a
// final link.
CodeResult<platform::Fd> open_vaults_folder(Env& env, const std::string& app_data_dir) {
  const std::string vaults = platform::join_path(app_data_dir, "vaults");
  // This runs for inspection too, so merely asking for the state can create the folder and, in the
  // next step, the lock file.
  if (!platform::mkdirs(env, vaults)) return fail(code(kClaimIoFailed));
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  auto fd = env.open(platform::kCwd, vaults, f);
  if (!fd) return fail(code(kClaimIoFailed));
  return std::move(fd).value();
}

// The lock file, opened (created when missing, never truncated) and locked
// exclusively, waiting for as long as another holder keeps it. Closing the
// descriptor releases the lock.
CodeResult<platform::Fd> take_claim_lock(Env& env, int vaults_fd) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::ReadWrite;
  f.create = true;
  f.nofollow = true;
  // A non-blocking open keeps a special file under this name from stalling the call before its
  // type is checked. The permission bits matter only when the file is created.
  f.nonblock = true;
  f.perm = 0644;
  auto fd = env.open(vaults_fd, std::string(kLegacyClaimLockFile), f);
  if (!fd) return fail(code(kClaimLockFailed));
  auto st = env.fstat(fd->get());
  // The type is read from the open descriptor, not from the path, so the file that was checked is
  // the one that gets locked.
  if (!st || st->type != platform::FileType::Regular) return fail(code(kClaimLockFailed));
  if (!env.lock(fd->get(), platform::LockKind::Exclusive, false)) return fail(code(kClaimLockFailed));
  return std::move(fd).value();
}

// The body shared by claim and inspection: Vault check, then the mutex and the
// lock, then `work` on the `vaults` folder.
template <class Work>
CodeResult<LegacyClaimState> under_claim_lock(Env& env, const std::string& vault_root,
                                              const std::string& expected_vault_id, const std::string& app_data_dir,
                                              Work&& work) {
  // The Vault check comes before any waiting and before the data folder is touched, so a call for
  // the wrong Vault leaves no lock file behind. Its own error is replaced by kClaimIoFailed.
  if (!check_expected_vault_id(env, vault_root, expected_vault_id, app_data_dir)) return fail(code(kClaimIoFailed));
  // Locals are destroyed in reverse order: the lock file closes first, then the folder, and the
  // mutex is released last. Taking the mutex first also means that at most one thread of this
  // process waits for the file lock at a time.
  std::lock_guard<std::mutex> guard(claim_mutex());
  auto vaults = open_vaults_folder(env, app_data_dir);
  if (!vaults) return fail(std::move(vaults).error());
  auto lock = take_claim_lock(env, vaults->get());
  if (!lock) return fail(std::move(lock).error());
  return work(vaults->get());
}

}  // namespace

// Checks form only; read_legacy_claim_state judges the schema, the version and the owner id.
Result<LegacyClaim, std::string> read_legacy_claim_json(std::string_view bytes) {
  return records::read_text<LegacyClaim>(bytes);
}

// The layout is written by hand to keep the bytes fixed. The text around the id takes 111 bytes
// and the id adds its length plus two quotes, so 36 characters give 111 + 38 = 149 when nothing
// needs escaping.
std::string write_legacy_claim_text(std::string_view owner_vault_id) {
  std::string out = "{\n  \"schema\": ";
  json::append_escaped(out, kLegacyClaimSchema);
  out += ",\n  \"schema_version\": 1,\n  \"owner_vault_id\": ";
  json::append_escaped(out, owner_vault_id);
  out += "\n}\n";
  return out;
}

// The word comes from the Enum table in the header, whose entries stand in enumerator order;
// change both together.
std::string_view legacy_claim_state_word(LegacyClaimState s) { return records::word_of(s); }

std::string write_legacy_claim_observation(LegacyClaimState s) {
  return records::to_json(LegacyClaimObservation{s});
}

CodeResult<LegacyClaimState> read_legacy_claim_state(Env& env, int vaults_fd, const std::string& expected_vault_id) {
  const std::string name(kLegacyClaimFile);
  auto st = env.stat(vaults_fd, name, false);
  // Missing is decided here alone. Another error, such as denied permission, must not count as
  // Missing, because a claim would then go on to write. A file that vanishes after this check
  // gives kClaimUnreadable.
  if (!st) {
    if (st.error().code == ENOENT || st.error().code == ENOTDIR) return LegacyClaimState::Missing;
    return fail(code(kClaimUnreadable));
  }
  auto bytes = read_resource_stable(env, vaults_fd, name);
  if (!bytes) return fail(code(kClaimUnreadable));
  auto claim = read_legacy_claim_json(*bytes);
  // The failed-parse test must come first, since the later tests dereference `claim`. A
  // well-formed file with version 2 is malformed here, which also stops a claim from going ahead.
  if (!claim || claim->schema != kLegacyClaimSchema || claim->schema_version != 1 ||
      !platform::is_uuid_text_any_form(claim->owner_vault_id)) {
    return fail(code(kClaimMalformed));
  }
  // The ids are compared as exact text, not as UUID values, so another spelling of the same id
  // counts as ExistingOther.
  return claim->owner_vault_id == expected_vault_id ? LegacyClaimState::ExistingSelf
                                                    : LegacyClaimState::ExistingOther;
}

// Takes the same locks as a claim, so it waits for one in progress and reports the state after it.
// It never returns CreatedSelf.
CodeResult<LegacyClaimState> inspect_legacy_memory_persona_claim(Env& env, const std::string& vault_root,
                                                                 const std::string& expected_vault_id,
                                                                 const std::string& app_data_dir) {
  return under_claim_lock(env, vault_root, expected_vault_id, app_data_dir,
                          [&](int vaults_fd) { return read_legacy_claim_state(env, vaults_fd, expected_vault_id); });
}

CodeResult<LegacyClaimState> claim_legacy_memory_persona(Env& env, const std::string& vault_root,
                                                         const std::string& expected_vault_id,
                                                         const std::string& app_data_dir) {
  return under_claim_lock(
      env, vault_root, expected_vault_id, app_data_dir, [&](int vaults_fd) -> CodeResult<LegacyClaimState> {
        auto state = read_legacy_claim_state(env, vaults_fd, expected_vault_id);
        // An existing claim or an error is the final answer, so an unreadable or malformed file is
        // never replaced.
        if (!state || *state != LegacyClaimState::Missing) return state;

        // The text is staged in the same folder and then published under the final name, so
        // readers do not meet a half-written claim.
        auto temp = write_persona_temp_file(env, vaults_fd, write_legacy_claim_text(expected_vault_id));
        if (!temp) return fail(code(kClaimIoFailed));
        const bool published = publish_resource_no_replace(env, vaults_fd, *temp, std::string(kLegacyClaimFile)).ok();
        if (!published) remove_resource_quietly(env, vaults_fd, *temp);

        // The state is read again whether or not publishing worked, because the file on disk
        // decides the answer.
        auto again = read_legacy_claim_state(env, vaults_fd, expected_vault_id);
        if (!again) return again;
        if (published) {
          // CreatedSelf needs both facts: this call published, and the file names this Vault.
          // Published but read back as Missing or ExistingOther is a failure.
          if (*again == LegacyClaimState::ExistingSelf) return LegacyClaimState::CreatedSelf;
          return fail(code(kClaimIoFailed));
        }
        // Not published: a claim that appeared meanwhile is the answer.
        if (*again == LegacyClaimState::Missing) return fail(code(kClaimIoFailed));
        // If the file that appeared names this same Vault, the answer is ExistingSelf, not
        // CreatedSelf, because this call did not write it.
        return again;
      });
}

}  // namespace sv::settings_persona_resources
