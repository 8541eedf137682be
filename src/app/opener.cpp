/*
 * Checks a target before the system's default handler gets it and returns the URI to launch. Web,
 * mail and telephone URLs come back as they were given. A file URL or an absolute path is
 * resolved, tested against the authorized folders and the file's type, and rebuilt as a file URI
 * from the resolved path.
 */
#include "app/opener.hpp"

#include <cctype>

#include "app/uri_text.hpp"

namespace sv::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string percent_encode_path(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Slashes stay, so the folder structure survives; other bytes outside this set become "%" and
    // two hex digits. A space (0x20) gives "%20", and a UTF-8 letter is encoded byte by byte.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}


}  // namespace

Result<std::string, std::string> opener_target(const dispatch::App& app, platform::Env& env, const std::string& target) {
  if (target.empty() || has_control(target)) return fail(std::string("Not allowed to open this target"));
  auto colon = target.find(':');
  std::string scheme = colon == std::string::npos ? "" : lower(target.substr(0, colon));
  std::string path;
  if (scheme == "http" || scheme == "https") {
    if (target.compare(colon, 3, "://") != 0 || target.size() <= colon + 3) {
      return fail("Not allowed to open url " + target);
    }
    return target;
  }
  if (scheme == "mailto" || scheme == "tel") return target;
  if (scheme == "file") {
    if (target.compare(colon, 3, "://") != 0) return fail("Not allowed to open url " + target);
    std::string rest = target.substr(colon + 3);
    // Drops the 9 letters of "localhost" but keeps the slash, so the rest is still an absolute
    // path. Another host name fails the next test.
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') return fail("Not allowed to open url " + target);
    path = percent_decode(rest);
  } else if (target[0] == '/') {
    path = target;
  } else {
    return fail("Not allowed to open url " + target);
  }
  auto real = env.realpath(path);
  if (!real) return fail("Not allowed to open path " + path + ": " + real.error().message());
  // The scope sees the resolved path, so a symbolic link inside a Vault that leads out of it is
  // refused.
  if (!app.scope_allows(*real)) return fail("Not allowed to open path " + path + ": outside the authorized Vault folders");
  auto st = env.stat(platform::kCwd, *real, true);
  if (!st) return fail("Not allowed to open path " + path + ": " + st.error().message());
  if (st->type == platform::FileType::Regular) {
    // One execute bit for owner, group or others is enough: 0755 is refused, 0644 passes. Folders
    // skip this test, since their execute bits mean search permission.
    if (st->mode & 0111) return fail("Not allowed to open path " + path + ": executable files are never opened");
    if (lower(*real).ends_with(".desktop")) return fail("Not allowed to open path " + path + ": launchers are never opened");
  } else if (st->type != platform::FileType::Directory) {
    return fail("Not allowed to open path " + path + ": not a file or a folder");
  }
  return "file://" + percent_encode_path(*real);
}

}  // namespace sv::app
