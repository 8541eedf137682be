/*
 * Checks a caller-supplied file name, then writes the bytes under a temporary name and renames the
 * result over the target. Arguments are checked before the file system is touched, and the audio
 * folder is resolved before anything is written in it. From the creation of the temporary file on,
 * each failure goes through one cleanup path. An existing target therefore keeps its old content
 * until the rename.
 */
#include "audio_local/raw_write.hpp"

#include <cerrno>

#include "audio_local/save.hpp"
#include "facet_foundation/paths.hpp"
#include "filesystem_durability/durable_rename.hpp"
#include "platform/fs.hpp"
#include "platform/quote.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace sv::audio_local {

namespace {

constexpr std::string_view kPrefix = "audio_write_to_vault: ";

std::string message(std::string_view text) { return std::string(kPrefix) + std::string(text); }

bool reserved_device_part(std::string_view name) {
  // Only the part before the first dot counts, so "con.mp3" is refused as well as "CON".
  std::string_view part = name.substr(0, name.find('.'));
  std::string up(part);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  std::string_view digit = std::string_view(up).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Superscript one, two and three count as device digits too. Each takes two bytes in UTF-8, so
  // the one-byte test above does not catch them.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

bool is_safe_audio_filename(std::string_view name) {
  std::u32string chars = platform::decode_utf8(name);
  size_t visible = 0;
  for (char32_t c : chars) {
    // White space here goes beyond the ASCII space, so a name made only of ideographic spaces is
    // refused too.
    if (!platform::is_white_space(c)) ++visible;
  }
  if (chars.empty() || visible == 0) return false;
  if (chars.front() == U'.' || chars.back() == U' ' || chars.back() == U'.') return false;
  // Refused anywhere in the name, so "a..mp3" fails although it holds no separator.
  if (name.find("..") != std::string_view::npos) return false;
  for (char32_t c : chars) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return !reserved_device_part(name);
}

Result<LegacyAudioWriteResult, std::string> write_audio_file_legacy(platform::Env& env, const std::string& vault_path,
                                                                    const std::string& filename,
                                                                    std::string_view bytes) {
  if (vault_path.empty()) return fail(message("vault_path 不能为空"));
  if (!is_safe_audio_filename(filename)) return fail(message("filename 含非法字符或 Windows 保留名: " + filename));
  if (bytes.empty()) return fail(message("audio_bytes 不能为空"));
  auto root = env.realpath(vault_path);
  if (!root) return fail(message("vault 不可用: " + root.error().message()));
  auto st = env.stat(platform::kCwd, *root, true);
  if (!st || st->type != platform::FileType::Directory) return fail(message("vault_path 不是目录"));

  std::string audio_dir = platform::join_path(*root, kManagedAudioDir);
  auto made = platform::mkdirs(env, audio_dir);
  if (!made) {
    return fail(message("mkdir " + platform::quote_for_message(audio_dir) + " 失败: " + made.error().message()));
  }
  // Resolved again after creation, because an existing audio folder may be a link. Both sides of
  // the next check are then canonical, and a link back to the root itself is refused too.
  auto dir = env.realpath(audio_dir);
  if (!dir) return fail(message("audio 目录不可用: " + dir.error().message()));
  if (*dir == *root || !path_starts_with(*dir, *root)) return fail(message("audio 目录逃逸 Vault"));

  // In the target's own folder, so the rename need not cross file systems. The leading dot keeps
  // it apart from `filename`, which may not start with one.
  std::string temp = platform::join_path(*dir, ".audio-write-" + platform::random_hex(32) + ".tmp");
  std::string target = platform::join_path(*dir, filename);
  auto fd = platform::create_exclusive(env, temp, 0644);
  if (!fd) return fail(message("staging create 失败: " + fd.error().message()));
  // Closes the descriptor, then removes the temporary file. The unlink result is dropped so that
  // the first error is the one reported.
  auto failed = [&](std::string text) -> Result<LegacyAudioWriteResult, std::string> {
    fd->reset();
    (void)env.unlink(platform::kCwd, temp);
    return fail(message(text));
  };
  auto w = env.write_all(fd->get(), bytes.data(), bytes.size());
  if (!w) return failed("staging write 失败: " + w.error().message());
  // Synced before the rename, so that the final name is not given to content still unwritten after
  // a crash.
  auto s = env.fsync(fd->get());
  if (!s) return failed("staging sync 失败: " + s.error().message());
  fd->reset();
  auto moved = filesystem_durability::durable_rename(env, temp, target, true);
  if (!moved) return failed("atomic replace 失败: " + moved.error().message());
  // The path as text: bytes that are not UTF-8 read as U+FFFD.
  std::string abs = platform::encode_utf8(platform::decode_utf8(target));
  return LegacyAudioWriteResult{std::string(kManagedAudioDir) + "/" + filename, std::move(abs), bytes.size()};
}

}  // namespace sv::audio_local
