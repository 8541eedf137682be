/*
 * Provides the steps for writing small files so that a reader sees either the old content or the
 * complete new one, plus the text layout of flat JSON objects. publish_file carries bytes from a
 * temporary name to the target and reports the step that failed. DocumentWriter collects one entry
 * per member and adds the separators only in finish.
 */
#include "facet_foundation/file_steps.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "json/json.hpp"

namespace sv::facet_foundation {

std::string bounded_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
  // The comparison keeps the unsigned subtraction from wrapping. When prefix and suffix alone fill
  // the limit, room is 0 and the name is dropped entirely.
  size_t room = kNameMax > prefix.size() + suffix.size() ? kNameMax - prefix.size() - suffix.size() : 0;
  if (name.size() > room) {
    // name[cut] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. For the bytes 61 C3 A9 and room 2, cut moves from 2 to 1 and only "a" stays.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  std::string out(prefix);
  out += name;
  out += suffix;
  return out;
}

PresenceResult presence_of(platform::Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, true);
  if (st) return {Presence::Present, {}};
  int code = st.error().code;
  // ENOTDIR counts as absent because a parent that is not a folder cannot hold the path.
  if (code == ENOENT || code == ENOTDIR) return {Presence::Absent, {}};
  return {Presence::Unknown, std::move(st).error()};
}

Result<void, PublishError> publish_file(platform::Env& env, const std::string& temp, const std::string& target,
                                        std::string_view bytes, const PublishOptions& options) {
  if (options.remove_stale) {
    auto st = env.stat(platform::kCwd, temp, false);
    // Anything but a regular file is left in place, and the exclusive create below then fails on
    // it.
    if (st && st->type == platform::FileType::Regular) (void)env.unlink(platform::kCwd, temp);
  }
  auto fd = platform::create_exclusive(env, temp);
  if (!fd) return fail(PublishError{PublishStep::Create, std::move(fd).error()});
  // Defined only after the create succeeded, so a temporary file belonging to someone else is
  // never removed.
  auto undo = [&](PublishStep step, platform::SysError e) {
    (void)env.unlink(platform::kCwd, temp);
    return PublishError{step, std::move(e)};
  };
  if (auto w = env.write_all(fd->get(), bytes.data(), bytes.size()); !w)
    return fail(undo(PublishStep::Write, std::move(w).error()));
  // Synced before the rename; otherwise a crash could leave the target name on incomplete bytes.
  if (auto s = env.fsync(fd->get()); !s) return fail(undo(PublishStep::Sync, std::move(s).error()));
  auto mode = options.replace ? platform::RenameMode::Replace : platform::RenameMode::NoReplace;
  if (auto r = env.rename(platform::kCwd, temp, platform::kCwd, target, mode); !r)
    return fail(undo(PublishStep::Rename, std::move(r).error()));
  fd->reset();
  if (auto d = platform::fsync_dir(env, platform::parent_path(target)); !d)
    return fail(PublishError{PublishStep::SyncDir, std::move(d).error()});
  return {};
}

void DocumentWriter::string(std::string_view key, std::string_view value) {
  lines_.push_back("  " + json::quote(key) + ": " + json::quote(value));
}

void DocumentWriter::uint(std::string_view key, uint64_t value) {
  lines_.push_back("  " + json::quote(key) + ": " + std::to_string(value));
}

// The whole list becomes a single entry with inner line breaks, so finish still places one comma
// per member.
void DocumentWriter::strings(std::string_view key, const std::vector<std::string>& values) {
  std::string line = "  " + json::quote(key) + ": ";
  if (values.empty()) {
    lines_.push_back(line + "[]");
    return;
  }
  line += "[\n";
  for (size_t i = 0; i < values.size(); ++i) {
    line += "    " + json::quote(values[i]);
    if (i + 1 < values.size()) line += ',';
    line += '\n';
  }
  line += "  ]";
  lines_.push_back(std::move(line));
}

std::string DocumentWriter::finish() const {
  std::string out = "{\n";
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace sv::facet_foundation
