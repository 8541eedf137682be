// The file-system scope of the interface's file plug-in: allow and deny glob
// patterns over absolute paths. "*" and "?" stay inside one component, "**" spans
// whole components; none of them matches a component that begins with "." (a dot
// must be written in the pattern). A path is allowed when its lexical form and its
// form with every existing link resolved both match an allow pattern and neither
// matches a deny pattern, so a link inside the scope cannot lead outside it.
// Paths the user chose in this run (a dialog pick or a drop onto a window) join
// the scope as given and as their links resolve.
// One mutex guards the pattern lists; any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::app {

// True when `path` matches the glob `pattern` under the leading-dot rule.
// "\" escapes the next pattern character.
bool glob_match(std::string_view pattern, std::string_view path);

// `text` with every glob character escaped, for use inside a pattern.
std::string glob_escape(std::string_view text);

// "/a/./b//c/../d" -> "/a/b/d". Empty when `path` is not absolute or climbs above "/".
std::string normalize_absolute(std::string_view path);

// The local paths of a "text/uri-list" (one URI a line, "#" lines are comments):
// "file:" URIs whose host is empty or "localhost", percent-decoded and normalized.
// Other schemes, remote hosts and malformed entries (a bad escape, an escaped "/"
// or NUL, a query or fragment, a relative path) are skipped.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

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
  // A file or folder the user chose: allowed as given and, when links lead
  // elsewhere, where they lead (a folder recursively, like allow_directory). The
  // check still resolves links at every use, so a link replaced later, or one
  // inside a chosen folder, cannot lead outside what was granted.
  void allow_chosen(std::string_view path, bool directory);
  // A drop onto a window: every existing local path of the URI list is allowed as
  // a chosen file or folder. Answers the paths allowed, each as its real path
  // (links resolved), which is what the page's private-folder test must see.
  std::vector<std::string> allow_dropped(std::string_view uri_list);

  // The folders the user chose in this run (dropped folders), as given and as
  // their links resolve.
  std::vector<std::string> chosen_folders() const;

  // A folder picked in a folder dialog: remembered for this run as given and as
  // its links resolve, but not opened to the plug-ins. Only authorizing it as a
  // Vault (or as the place of a new one) grants anything.
  void record_picked(std::string_view dir);
  std::vector<std::string> picked_folders() const;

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
  std::vector<std::string> chosen_;
  std::vector<std::string> picked_;
};

}  // namespace sv::app
