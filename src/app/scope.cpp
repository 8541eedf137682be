/*
 * Decides which absolute paths the file commands may touch by matching them, component by
 * component, against deny and allow glob lists. Grants enter as raw patterns, folders, files, or
 * user choices and drops; apart from raw patterns they are normalized first and their glob
 * characters escaped. A query goes through check, which normalizes the path, resolves its links
 * and tests both forms. Link resolution calls the system and runs before the mutex is taken, which
 * then covers only the lists.
 */
#include "app/scope.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/lexical_path.hpp"

namespace sv::app {

namespace {

// The parts are views into `path`, so its storage must outlive them. Empty parts are dropped:
// "/a//b/" gives "a" and "b", and "/" gives none, so every part has a first character.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Both "." and the escaped "\." count as a written dot; a leading "*" or "?" does not.
bool starts_with_literal_dot(std::string_view pat) {
  if (pat.empty()) return false;
  if (pat[0] == '.') return true;
  return pat.size() > 1 && pat[0] == '\\' && pat[1] == '.';
}

// One component against one pattern component ("*", "?", "\x").
bool component_match(std::string_view pat, std::string_view s) {
  if (!s.empty() && s[0] == '.' && !starts_with_literal_dot(pat)) return false;
  // Greedy match with one level of backtracking: star_p is the pattern position after the latest
  // "*", star_i the text position up to which that star has absorbed. For "a*c" against "abcc" the
  // star first takes nothing, then "b", then "bc", and the last "c" matches.
  size_t p = 0, i = 0, star_p = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = ++p;
      star_i = i;
      continue;
    }
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '\\' && p + 1 < pat.size()) {
        if (pat[p + 1] == s[i]) {
          p += 2;
          ++i;
          continue;
        }
      } else if (c == '?' || c == s[i]) {
        ++p;
        ++i;
        continue;
      }
    }
    // A mismatch without an earlier star is final; otherwise the latest star absorbs one more
    // character and matching resumes after it.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    i = ++star_i;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Answers -1 for a non-hex character, which the caller must test before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// "file:///a%20b" -> "/a b"; empty for anything that is not a local file URI.
std::string local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !equals_ascii_nocase(uri.substr(0, kScheme.size()), kScheme)) return {};
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !equals_ascii_nocase(host, "localhost")) return {};
  std::string_view encoded = rest.substr(slash);
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    // Only raw characters are refused here; an escaped "%3F" or "%23" is decoded below and stays
    // part of the file name.
    if (c == '?' || c == '#' || c == '\0') return {};
    if (c != '%') {
      path += c;
      continue;
    }
    // An escape needs two digits after "%", so a text ending in "%2" is refused.
    if (i + 2 >= encoded.size()) return {};
    int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return {};
    char decoded = char(hi * 16 + lo);
    // A decoded "/" would turn one component into two, and a decoded NUL would cut the path short
    // in C system calls.
    if (decoded == '/' || decoded == '\0') return {};
    path += decoded;
    i += 2;
  }
  // Normalizing comes after decoding so that dots written as "%2e%2e" are handled as "..".
  return normalize_absolute(path);
}

// Matches pattern parts from `pi` on against path parts from `si` on; both lists must run out
// together.
bool match_from(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& s,
                size_t si) {
  if (pi == pat.size()) return si == s.size();
  if (pat[pi] == "**") {
    for (size_t k = si;; ++k) {
      if (match_from(pat, pi + 1, s, k)) return true;
      if (k == s.size() || s[k].front() == '.') return false;
    }
  }
  if (si == s.size() || !component_match(pat[pi], s[si])) return false;
  return match_from(pat, pi + 1, s, si + 1);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern[0] != '/' || path.empty() || path[0] != '/') return false;
  return match_from(split(pattern), 0, split(path), 0);
}

std::string glob_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string normalize_absolute(std::string_view path) {
  if (!platform::is_absolute_path(path)) return {};
  return platform::normalize_confined(path).value_or(std::string());
}

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < uri_list.size()) {
    size_t j = uri_list.find_first_of("\r\n", i);
    if (j == std::string_view::npos) j = uri_list.size();
    std::string_view line = uri_list.substr(i, j - i);
    i = j + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\0')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The empty line between the "\r" and "\n" of a CRLF ending is dropped here too.
    if (line.empty() || line.front() == '#') continue;
    std::string path = local_path_of_uri(line);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// The pattern is stored as given, so a literal path must go through glob_escape first.
void FsScope::allow(std::string pattern) {
  std::lock_guard<std::mutex> lk(mu_);
  allow_.push_back(std::move(pattern));
}

void FsScope::deny(std::string pattern) {
  std::lock_guard<std::mutex> lk(mu_);
  deny_.push_back(std::move(pattern));
}

// A path that does not normalize grants nothing, without an error.
void FsScope::allow_directory(std::string_view dir, bool recursive) {
  std::string base = normalize_absolute(dir);
  if (base.empty()) return;
  // The root becomes an empty prefix, so the patterns built below start with a single "/".
  std::string esc = base == "/" ? std::string() : glob_escape(base);
  std::lock_guard<std::mutex> lk(mu_);
  allow_.push_back(esc.empty() ? "/" : esc);
  if (recursive) {
    allow_.push_back(esc + "/**");
    for (const char* hidden : {".sarvoketra", ".sarvoketra_sys"}) {
      allow_.push_back(esc + "/**/" + hidden);
      allow_.push_back(esc + "/**/" + hidden + "/**");
    }
  } else {
    allow_.push_back(esc + "/*");
  }
}

// Escaping keeps a file named "a*.txt" from granting its neighbours.
void FsScope::allow_file(std::string_view file) {
  std::string p = normalize_absolute(file);
  if (p.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  allow_.push_back(glob_escape(p));
}

void FsScope::allow_chosen(std::string_view path, bool directory) {
  std::string norm = normalize_absolute(path);
  if (norm.empty()) return;
  std::string resolved = resolve_links(norm);
  for (const std::string* p : {&norm, &resolved}) {
    // `resolved` is empty when the links could not be resolved; then only the form as given is
    // granted.
    if (p->empty() || (p == &resolved && resolved == norm)) continue;
    if (directory) allow_directory(*p, true);
    else allow_file(*p);
    if (directory) {
      // Locked only here, because allow_directory and allow_file take the same non-recursive mutex
      // themselves.
      std::lock_guard<std::mutex> lk(mu_);
      chosen_.push_back(*p);
    }
  }
}

std::vector<std::string> FsScope::chosen_folders() const {
  std::lock_guard<std::mutex> lk(mu_);
  return chosen_;
}

// Fills only picked_, which matches() does not read, so the pick alone leaves the result of check
// unchanged.
void FsScope::record_picked(std::string_view dir) {
  std::string norm = normalize_absolute(dir);
  if (norm.empty()) return;
  std::string resolved = resolve_links(norm);
  std::lock_guard<std::mutex> lk(mu_);
  picked_.push_back(norm);
  if (!resolved.empty() && resolved != norm) picked_.push_back(resolved);
}

std::vector<std::string> FsScope::picked_folders() const {
  std::lock_guard<std::mutex> lk(mu_);
  return picked_;
}

std::vector<std::string> FsScope::allow_dropped(std::string_view uri_list) {
  std::vector<std::string> allowed;
  for (auto& path : local_paths_of_uri_list(uri_list)) {
    auto real = env_.realpath(path);
    if (!real) continue;  // gone since the drag began
    auto st = env_.stat(platform::kCwd, *real, true);
    if (!st) continue;
    allow_chosen(path, st->type == platform::FileType::Directory);
    // The page gets where the drop really lies: a file reached through a link into
    // a private folder must be judged by that folder, not by the link's name.
    allowed.push_back(std::move(real).value());
  }
  return allowed;
}

// Deny patterns are tested first and win over any allow pattern; a path that matches neither list
// is refused.
bool FsScope::matches(const std::string& path) const {
  for (const auto& d : deny_) {
    if (glob_match(d, path)) return false;
  }
  for (const auto& a : allow_) {
    if (glob_match(a, path)) return true;
  }
  return false;
}

// Lets a file that is yet to be created be judged: if "/a/b" links to "/c/d" and "/a/b/new.txt"
// does not exist, the last name moves to the tail, "/a/b" resolves, and the answer is
// "/c/d/new.txt".
std::string FsScope::resolve_links(const std::string& normalized) const {
  // The longest existing prefix resolved by the system, then the rest as written.
  std::string head = normalized;
  std::string tail;
  while (true) {
    auto real = env_.realpath(head);
    if (real) return tail.empty() ? *real : platform::join_path(*real, tail);
    // Only a missing part justifies trying the parent; any other error gives an empty answer,
    // which check refuses.
    if (real.error().code != ENOENT && real.error().code != ENOTDIR) return {};
    if (head == "/") return {};
    std::string name = platform::file_name(head);
    tail = tail.empty() ? name : name + "/" + tail;
    head = platform::parent_path(head);
  }
}

Result<std::string, std::string> FsScope::check(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return fail(std::string("forbidden path: contains NUL"));
  std::string norm = normalize_absolute(path);
  if (norm.empty()) return fail("forbidden path: " + std::string(path) + " is not an absolute path");
  std::string resolved = resolve_links(norm);
  std::lock_guard<std::mutex> lk(mu_);
  if (!matches(norm)) return fail("forbidden path: " + norm);
  // The resolved form is matched again only when it differs. The caller gets the normalized form
  // back, not the resolved one.
  if (resolved.empty() || (resolved != norm && !matches(resolved))) {
    return fail("forbidden path: " + norm + " leads outside the allowed folders");
  }
  return norm;
}

}  // namespace sv::app
