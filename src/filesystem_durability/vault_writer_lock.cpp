/*
 * Opens the lock file inside the Vault and polls for an exclusive lock until it is granted or the
 * wait runs out. The lock belongs to the open descriptor, which moves into the returned
 * VaultWriterLock; on an error the descriptor closes with its local owner.
 */
#include "filesystem_durability/vault_writer_lock.hpp"

#include <cerrno>
#include <thread>

namespace sv::filesystem_durability {

namespace {

using platform::Env;
using platform::Fd;
using platform::OpenFlags;
using platform::SysError;

constexpr std::chrono::milliseconds kPoll{5};

platform::SysResult<Fd> open_lock_folder(Env& env, int root_fd) {
  const std::string folder(kVaultWriterFolder);
  // EEXIST is the normal case after the first writer, or when another process creates the folder
  // at the same moment.
  if (auto made = env.mkdir(root_fd, folder, 0755); !made && made.error().code != EEXIST) {
    return fail(std::move(made).error());
  }
  OpenFlags flags;
  flags.directory = true;
  return env.open(root_fd, folder, flags);
}

}  // namespace

platform::SysResult<VaultWriterLock> lock_vault_writer(Env& env, int root_fd, std::chrono::milliseconds wait) {
  auto folder = open_lock_folder(env, root_fd);
  if (!folder) return fail(std::move(folder).error());
  OpenFlags flags;
  flags.mode = platform::OpenMode::ReadWrite;
  flags.create = true;
  // Keeps the open from stalling on something like a pipe under this name; the type check below
  // then rejects it.
  flags.nonblock = true;
  flags.perm = 0644;
  auto fd = env.open(folder->get(), std::string(kVaultWriterLockName), flags);
  if (!fd) return fail(std::move(fd).error());
  auto meta = env.fstat(fd->get());
  if (!meta) return fail(std::move(meta).error());
  if (meta->type != platform::FileType::Regular) {
    return fail(SysError{EINVAL, "open", std::string(kVaultWriterLockName)});
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto locked = env.lock(fd->get(), platform::LockKind::Exclusive, true);
    if (locked) return VaultWriterLock(std::move(fd).value());
    const int code = locked.error().code;
    if (code != EWOULDBLOCK && code != EAGAIN && code != EINTR) return fail(std::move(locked).error());
    // Tested after an attempt, so even a wait of 0 tries the lock once. An interrupted attempt is
    // retried under the same deadline.
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::move(locked).error());
    std::this_thread::sleep_for(kPoll);
  }
}

platform::SysResult<VaultWriterLock> lock_vault_writer(Env& env, const std::string& root_path,
                                                       std::chrono::milliseconds wait) {
  OpenFlags flags;
  flags.directory = true;
  flags.nofollow = false;
  auto root = env.open(platform::kCwd, root_path, flags);
  if (!root) return fail(std::move(root).error());
  return lock_vault_writer(env, root->get(), wait);
}

}  // namespace sv::filesystem_durability
