/*
 * Installs the welcome files into a Vault from a zip archive or a plain folder.
 * copy_welcome_bundle stops if the marker folder exists, otherwise picks the first usable
 * candidate and passes it to install_welcome_bundle. That fills a private staging folder inside
 * the Vault, and publish then renames the top-level entries into place without replacing anything.
 * A bundle that fails to unpack or copy therefore leaves no partial entries under their final
 * names. A result of false means that the marker was already there, not that something failed.
 */
#include "app/welcome_bundle.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/fs.hpp"
#include "platform/lexical_path.hpp"
#include "platform/log.hpp"

namespace sv::app {

namespace {

// For an archive this bounds the unpacked bytes of all entries together; for a folder it bounds
// each file by itself.
constexpr uint64_t kMaxBundleBytes = 256ull << 20;
constexpr std::string_view kMarker = "SARVOKETRA";

using platform::Env;
using platform::FileType;
using platform::join_path;

// Finder metadata and AppleDouble files that macOS leaves in folders and archives.
bool skipped_name(std::string_view name) { return name == ".DS_Store" || name.substr(0, 2) == "._"; }

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

struct ZipCloser {
  // Discarding closes the archive without trying to write anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Creation is exclusive, so two archive entries that lead to one path, such as "a/b.md" and
// "a\b.md", make the extraction fail instead of the second overwriting the first.
Result<void, std::string> write_new_file(Env& env, const std::string& target, std::string_view bytes) {
  auto fd = platform::create_exclusive(env, target);
  if (!fd) return fail("create " + target + ": " + fd.error().message());
  if (auto w = env.write_all(fd->get(), bytes.data(), bytes.size()); !w) {
    return fail("extract " + target + ": " + w.error().message());
  }
  if (auto s = env.fsync(fd->get()); !s) return fail("extract " + target + ": " + s.error().message());
  return {};
}

Result<void, std::string> extract_archive(Env& env, const std::string& archive, const std::string& into) {
  auto fd = platform::open_regular(env, platform::kCwd, archive);
  if (!fd) return fail("open Welcome Bundle archive " + archive + ": " + fd.error().message());
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd->get(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  // On failure the descriptor still belongs to fd, which closes it; releasing it earlier would
  // leak it here.
  if (!za) return fail("read Welcome Bundle archive " + archive + ": " + zip_error_text(err));
  (void)fd->release();  // the archive owns the descriptor now

  uint64_t total = 0;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return fail("read Welcome Bundle archive entry " + std::to_string(i) + ": " + zip_strerror(za.get()));
    }
    std::string name = st.name;
    auto safe = safe_entry_path(name);
    if (!safe) return fail("unsafe Welcome Bundle archive path: " + name);
    if (safe->empty()) continue;
    const std::string& rel = *safe;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // The upper 16 bits hold the Unix mode. For 0xA1FF0000 the shift gives 0xA1FF and the mask
      // 0xA000, a symbolic link, which is refused. A type of 0 means none was recorded and is let
      // through.
      mode_t type = static_cast<mode_t>(attr >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        return fail("unsafe Welcome Bundle archive path: " + name + " is not a file or a folder");
      }
    }
    if (skipped_name(platform::file_name(rel))) continue;
    const std::string target = join_path(into, rel);
    // Read from the raw name, because a trailing separator is what marks a folder entry in a zip
    // and the normalized path need not keep it.
    bool is_dir = name.back() == '/' || name.back() == '\\';
    if (is_dir) {
      if (auto m = platform::mkdirs(env, target); !m) return fail("mkdir " + target + ": " + m.error().message());
      continue;
    }
    std::string parent = platform::parent_path(target);
    // Archives need not list their folders, so a file's parents are made on demand.
    if (auto m = platform::mkdirs(env, parent); !m) return fail("mkdir " + parent + ": " + m.error().message());
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail("extract " + target + ": encrypted entries are not supported");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return fail("extract " + target + ": unsupported compression method");
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), index, 0));
    if (!zf) return fail("extract " + target + ": " + zip_strerror(za.get()));
    std::string bytes;
    char buf[65536];
    while (true) {
      zip_int64_t got = zip_fread(zf.get(), buf, sizeof buf);
      if (got < 0) return fail("extract " + target + ": " + zip_file_strerror(zf.get()));
      if (got == 0) break;
      // Counts the bytes really unpacked, not the size the entry declares, and stops before the
      // excess is appended.
      total += static_cast<uint64_t>(got);
      if (total > kMaxBundleBytes) return fail("extract " + target + ": the bundle is larger than allowed");
      bytes.append(buf, static_cast<size_t>(got));
    }
    SV_TRY(write_new_file(env, target, bytes));
  }
  return {};
}

Result<void, std::string> copy_folder(Env& env, const std::string& from, const std::string& to) {
  // The source is examined without following a link, and the same holds for each subfolder through
  // the recursion.
  auto st = env.stat(platform::kCwd, from, false);
  if (!st || st->type != FileType::Directory) return fail("Source is not a directory: " + from);
  if (auto m = platform::mkdirs(env, to); !m) return fail("mkdir " + to + ": " + m.error().message());
  platform::OpenFlags df;
  df.directory = true;
  auto dir = env.open(platform::kCwd, from, df);
  if (!dir) return fail("read_dir " + from + ": " + dir.error().message());
  auto list = env.list_dir(dir->get());
  if (!list) return fail("read_dir " + from + ": " + list.error().message());
  for (const auto& e : *list) {
    if (skipped_name(e.name)) continue;
    const std::string src = join_path(from, e.name);
    const std::string dst = join_path(to, e.name);
    if (e.type == FileType::Directory) {
      SV_TRY(copy_folder(env, src, dst));
    } else if (e.type == FileType::Regular) {
      auto bytes = platform::read_file(env, src, kMaxBundleBytes);
      if (!bytes) return fail("copy " + src + " \u2192 " + dst + ": " + bytes.error().message());
      SV_TRY(write_new_file(env, dst, *bytes));
    }
    // Links and special files are never copied.
  }
  return {};
}

// Moves each top-level entry of `staging` into `root` without replacing anything,
// `SARVOKETRA` first. False when `SARVOKETRA` appeared meanwhile.
Result<bool, std::string> publish(Env& env, const std::string& staging, const std::string& root) {
  platform::OpenFlags df;
  df.directory = true;
  auto dir = env.open(platform::kCwd, staging, df);
  if (!dir) return fail("read_dir " + staging + ": " + dir.error().message());
  auto list = env.list_dir(dir->get());
  if (!list) return fail("read_dir " + staging + ": " + list.error().message());
  std::vector<std::string> names;
  bool has_marker = false;
  for (const auto& e : *list) {
    if (e.name == kMarker) has_marker = true;
    else names.push_back(e.name);
  }
  if (has_marker) names.insert(names.begin(), std::string(kMarker));
  for (const auto& name : names) {
    auto r = env.rename(platform::kCwd, join_path(staging, name), platform::kCwd, join_path(root, name),
                        platform::RenameMode::NoReplace);
    if (r) continue;
    if (r.error().code == EEXIST) {
      if (name == kMarker) return false;
      continue;  // an existing user entry stays as it is
    }
    return fail("rename " + join_path(root, name) + ": " + r.error().message());
  }
  (void)platform::fsync_dir(env, root);
  return true;
}

}  // namespace

// The order is a contract with copy_welcome_bundle, which takes the first two as archives and the
// last two as folders. A candidate added here means adjusting its index test.
std::vector<std::string> welcome_bundle_candidates(const std::string& resource_dir) {
  return {join_path(join_path(resource_dir, "resources"), "welcome-bundle.zip"),
          join_path(resource_dir, "welcome-bundle.zip"),
          join_path(join_path(resource_dir, "resources"), "welcome-bundle"), join_path(resource_dir, "welcome-bundle")};
}

// Returns the relative path to extract to, or nullopt for a name that must be refused. Names
// starting with either slash, or with a colon in second place as in "C:x", are turned away first.
// Backslashes then become slashes, so that normalize_confined sees the separators of both styles.
std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return platform::normalize_confined(slashed);
}

Result<bool, std::string> install_welcome_bundle(Env& env, const std::string& source, const std::string& vault_root) {
  if (auto m = platform::mkdirs(env, vault_root); !m) return fail("mkdir " + vault_root + ": " + m.error().message());
  // Staging lies in the Vault itself so that the renames in publish stay within one file system.
  const std::string staging = platform::temp_sibling_path(join_path(vault_root, kMarker));
  if (auto m = env.mkdir(platform::kCwd, staging, 0700); !m) return fail("mkdir " + staging + ": " + m.error().message());
  auto src = env.stat(platform::kCwd, source, true);
  // Anything but a regular file goes to copy_folder, which also reports a source that is missing.
  Result<void, std::string> filled = (src && src->type == FileType::Regular) ? extract_archive(env, source, staging)
                                                                             : copy_folder(env, source, staging);
  Result<bool, std::string> out = false;
  if (filled) out = publish(env, staging, vault_root);
  else out = fail(std::move(filled).error());
  (void)platform::remove_tree(env, staging);
  return out;
}

Result<bool, std::string> copy_welcome_bundle(Env& env, const std::string& vault_root,
                                              const Result<std::string, std::string>& resource_dir) {
  // Links are not followed, so even a dangling link with the marker's name counts as present. This
  // is only an early exit; the rename in publish decides if the folder appears later.
  if (env.stat(platform::kCwd, join_path(vault_root, kMarker), false)) {
    platform::log_line("WelcomeBundle", "SARVOKETRA/ already exists, skipping copy");
    return false;
  }
  std::vector<std::string> tried;
  // Without a resource folder the list stays empty, and the call ends in the not-found error
  // below.
  if (!resource_dir) platform::log_line("WelcomeBundle", "resource_dir unavailable: " + resource_dir.error());
  else tried = welcome_bundle_candidates(*resource_dir);
  std::string source;
  for (size_t i = 0; i < tried.size() && source.empty(); ++i) {
    auto st = env.stat(platform::kCwd, tried[i], true);
    if (!st) continue;
    bool archive = i < 2;
    // The type must fit the name: a folder called "welcome-bundle.zip" is passed over and the
    // search goes on.
    if ((archive && st->type == FileType::Regular) || (!archive && st->type == FileType::Directory)) source = tried[i];
  }
  if (source.empty()) {
    std::string text = "Welcome bundle not found. Tried:\n";
    for (size_t i = 0; i < tried.size(); ++i) text += (i ? "\n" : "") + tried[i];
    platform::log_line("WelcomeBundle", text);
    return fail(std::move(text));
  }
  platform::log_line("WelcomeBundle", "Installing " + source + " \u2192 " + vault_root);
  auto r = install_welcome_bundle(env, source, vault_root);
  if (r && *r) platform::log_line("WelcomeBundle", "Copy complete");
  if (r && !*r) platform::log_line("WelcomeBundle", "SARVOKETRA/ already exists, skipping copy");
  return r;
}

}  // namespace sv::app
