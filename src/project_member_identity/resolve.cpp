/*
 * Finds which files of a Vault carry the expected content hashes. resolve_member_hashes validates
 * the request, walks the folders to collect candidates with their sizes, hashes those whose size
 * could fit through hash_observed, and turns the match counts into statuses. Cancellation is
 * tested per entry in the walk and per read while hashing.
 */
#include "project_member_identity/resolve.hpp"

#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "project_member_identity/members.hpp"

namespace sv::project_member_identity {

namespace {

using platform::Env;
using platform::FileType;

// Capitals are refused because the hash is later compared as plain text with lowercase digits.
bool is_lower_hex64(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A folder waiting to be listed. For "a/b", `rel` is "a/b", `depth` is 2 and `first` is "a".
struct Folder {
  std::string rel;  // "" for the root
  size_t depth = 0;
  std::string first;  // first component ("" for the root)
};

struct Candidate {
  std::string rel;
  uint64_t size = 0;
};

struct Match {
  std::string rel;
  ProjectMemberObservation observation;
};

std::string join_rel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

// Keys must be unique since an answer is identified by its key; two keys may still ask for the
// same hash.
MemberResult<void> validate_expectations(const std::vector<ProjectMemberHashExpectation>& expectations) {
  if (expectations.empty() || expectations.size() > kMaxExpectations) return fail(MemberError::ExpectationsInvalid);
  std::unordered_set<std::string> keys;
  for (const auto& e : expectations) {
    if (e.key.empty() || !keys.insert(e.key).second || !is_lower_hex64(e.content_hash)) {
      return fail(MemberError::ExpectationsInvalid);
    }
  }
  return {};
}

MemberResult<std::vector<ProjectMemberHashResolution>> resolve_member_hashes(
    Env& env, const std::string& root, const std::vector<ProjectMemberHashExpectation>& expectations,
    const std::atomic<bool>& cancel) {
  SV_TRY(validate_expectations(expectations));
  platform::OpenFlags dflags;
  dflags.directory = true;
  dflags.nofollow = true;
  auto root_fd = env.open(platform::kCwd, root, dflags);
  if (!root_fd) return fail(MemberError::IoFailed);

  // The whole walk comes before any hashing.
  std::vector<Candidate> candidates;
  // An explicit stack keeps deep folder trees from using up the call stack.
  std::vector<Folder> stack{Folder{}};
  uint64_t visited = 0;
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    auto dir = platform::open_dir_beneath(env, root_fd->get(), folder.rel.empty() ? "." : folder.rel);
    if (!dir) return fail(MemberError::IoFailed);
    auto entries = env.list_dir(dir->get());
    if (!entries) return fail(MemberError::IoFailed);
    for (auto& entry : *entries) {
      if (cancel.load(std::memory_order_relaxed)) return fail(MemberError::Cancelled);
      // Entries that are skipped below count too, so the limit bounds the work of the walk and not
      // the number of candidates.
      if (++visited > kMaxWalkEntries) return fail(MemberError::ScanLimit);
      if (!platform::is_valid_utf8(entry.name)) return fail(MemberError::PathRejected);
      const std::string& first = folder.depth == 0 ? entry.name : folder.first;
      if (first.front() == '.' || entry.name.front() == '.') continue;
      // Depth 1 confines this to a top-level folder: "Sarvoketra/History" is skipped,
      // "a/sarvoketra/history" is walked.
      if (folder.depth == 1 && ascii_iequals(folder.first, "SARVOKETRA") && ascii_iequals(entry.name, "history")) {
        continue;
      }
      if (entry.type == FileType::Symlink || entry.type == FileType::Other) continue;
      std::string rel = join_rel(folder.rel, entry.name);
      if (entry.type == FileType::Directory) {
        stack.push_back(Folder{std::move(rel), folder.depth + 1, first});
        continue;
      }
      // Gives the size for the length filter and checks the type again, as the entry may have
      // changed since it was listed.
      auto st = env.stat(dir->get(), entry.name, false);
      if (!st) return fail(MemberError::IoFailed);
      if (st->type != FileType::Regular) continue;
      candidates.push_back(Candidate{std::move(rel), st->size});
    }
  }

  // Two matches already prove "ambiguous", so an expectation takes no more than two.
  std::vector<std::vector<Match>> matches(expectations.size());
  size_t settled = 0;  // expectations with two matches
  std::vector<size_t> open;
  for (const auto& c : candidates) {
    open.clear();
    for (size_t i = 0; i < expectations.size(); ++i) {
      const auto& len = expectations[i].expected_byte_length;
      // An expectation without a length fits any size. If 10 and 20 bytes are expected, a 30-byte
      // file opens neither and is not read.
      if (matches[i].size() < 2 && (!len || *len == c.size)) open.push_back(i);
    }
    if (open.empty()) continue;
    // One hash serves all the open expectations, so a file is read at most once for the whole
    // request.
    auto hashed = hash_observed(env, root, root == "/" ? "/" + c.rel : root + "/" + c.rel, cancel);
    if (!hashed) return fail(hashed.error());
    // A file that changed while being read is no match and does not fail the request.
    if (hashed->changed) continue;
    for (size_t i : open) {
      if (expectations[i].content_hash != hashed->content_hash) continue;
      matches[i].push_back(Match{c.rel, hashed->observation});
      // Full expectations are not opened again, so each is counted once. The early stop needs two
      // matches for all of them; a single match must see the remaining candidates to be called
      // unique.
      if (matches[i].size() == 2) ++settled;
    }
    if (settled == expectations.size()) break;
  }

  std::vector<ProjectMemberHashResolution> out;
  out.reserve(expectations.size());
  // Answers follow the order of the request, one for each expectation.
  for (size_t i = 0; i < expectations.size(); ++i) {
    ProjectMemberHashResolution r;
    r.key = expectations[i].key;
    if (matches[i].empty()) {
      r.status = "none";
    } else if (matches[i].size() == 1) {
      r.status = "unique";
      r.path = matches[i][0].rel;
      r.observation = matches[i][0].observation;
    } else {
      r.status = "ambiguous";
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sv::project_member_identity
