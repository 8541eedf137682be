// The file-system scope of the interface's file plug-in: allow and deny glob
// patterns over absolute paths. "*" and "?" stay inside one component, "**" spans
// whole components; none of them matches a component that begins with "." (a dot
// must be written in the pattern). A path is allowed when its lexical form and its
// form with every existing link resolved both match an allow pattern and neither
// matches a deny pattern, so a link inside the scope cannot lead outside it.
// One mutex guards the pattern lists; any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::shell {

// True when `path` matches the glob `pattern` under the leading-dot rule.
// "\" escapes the next pattern character.
bool glob_match(std::string_view pattern, std::string_view path);

// `text` with every glob character escaped, for use inside a pattern.
std::string glob_escape(std::string_view text);

// "/a/./b//c/../d" -> "/a/b/d". Empty when `path` is not absolute or climbs above "/".
std::string normalize_absolute(std::string_view path);

class FsScope {
 public:
  explicit FsScope(platform::Env& env) : env_(env) {}

  void allow(std::string pattern);
  void deny(std::string pattern);
  // The folder itself and what lies below it (one level when !recursive),
  // including the Vault's hidden folders ".sarvoketra" and ".sarvoketra_sys".
  void allow_directory(std::string_view dir, bool recursive);
  // Exactly one file.
  void allow_file(std::string_view file);

  // The normalized path when it is allowed; the refusal text otherwise.
  Result<std::string, std::string> check(std::string_view path) const;
  bool allows(std::string_view path) const { return check(path).ok(); }

 private:
  bool matches(const std::string& path) const;  // requires mu_
  std::string resolve_links(const std::string& normalized) const;

  platform::Env& env_;
  mutable std::mutex mu_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

}  // namespace sv::shell
