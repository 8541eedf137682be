// One writer per Vault across processes: an exclusive flock on
// ".sarvoketra/vault-write.lock" inside the Vault itself, so every process that
// opens the Vault shares it whatever its home folder. A mutation holds it from
// its revision check to the end of its publication, beside the process-wide
// mutation lock (flock conflicts between two descriptions of the file even in
// one process, so a holder must never take it a second time). Stateless; any
// thread may call; every step goes through the Env.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace sv::filesystem_durability {

inline constexpr std::string_view kVaultWriterFolder = ".sarvoketra";
inline constexpr std::string_view kVaultWriterLockName = "vault-write.lock";
inline constexpr std::chrono::milliseconds kVaultWriterWait{10000};

// Held while alive; closing the descriptor releases the lock.
class VaultWriterLock {
 public:
  VaultWriterLock() = default;
  explicit VaultWriterLock(platform::Fd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  platform::Fd fd_;
};

// Creates the lock folder and file when absent (neither may be a link), then
// takes the exclusive lock, waiting at most `wait` for another holder. Errors:
// the failing call's SysError; EWOULDBLOCK when the wait ran out.
platform::SysResult<VaultWriterLock> lock_vault_writer(platform::Env& env, int root_fd,
                                                       std::chrono::milliseconds wait = kVaultWriterWait);
// The same for the Vault folder at `root_path` (opened as given).
platform::SysResult<VaultWriterLock> lock_vault_writer(platform::Env& env, const std::string& root_path,
                                                       std::chrono::milliseconds wait = kVaultWriterWait);

}  // namespace sv::filesystem_durability
