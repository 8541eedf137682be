/*
 * Derives revision texts from file bytes or entry metadata, and UTC text from nanosecond times.
 * File content is hashed as a stream, so memory stays at one block whatever the file size. Entry
 * revisions hash a NUL-separated key without reading content, and the listing digest runs over
 * such revisions with their paths. Time conversion divides through floor_div, so instants before
 * 1970 round down.
 */
#include "vault_capabilities/revisions.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace sv::vault_capabilities {

namespace {
constexpr size_t kHashBlock = size_t{1} << 18;

// C++ division truncates toward zero; this lowers the quotient by one when a remainder is left and
// the signs differ, so floor_div(-1, 1000) is -1, not 0. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01, so a leap day falls at the end of a counted year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1 of month 1.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Counted years start in March, so January and February need the next civil year: day 0 has y
  // 1969 up to here and ends as 1970.
  if (m <= 2) ++y;
}
}  // namespace

std::string format_sha256_revision(std::string_view bytes) { return "sha256:" + platform::sha256_hex(bytes); }

CapResult<std::string> hash_open_file(platform::Env& env, int fd) {
  platform::Sha256 h;
  std::vector<char> block(kHashBlock);
  for (;;) {
    auto n = env.read(fd, block.data(), block.size());
    if (!n) return fail(adapter_error("Vault target cannot be hashed."));
    // A read of zero bytes is the end of the file; an empty file gets the digest of no input, not
    // an error.
    if (*n == 0) break;
    h.update(block.data(), *n);
  }
  return "sha256:" + h.hex();
}

CapResult<std::string> read_and_hash_file(platform::Env& env, int dir_fd, const std::string& name) {
  auto fd = platform::open_regular(env, dir_fd, name);
  if (!fd) return fail(adapter_error("Vault target cannot be read."));
  return hash_open_file(env, fd->get());
}

platform::SysResult<void> read_bounded(platform::Env& env, int fd, uint64_t limit, uint64_t size_hint,
                                       std::string& out) {
  constexpr size_t kReadBlock = 1 << 20;
  out.clear();
  // The hint is capped by the limit, so a wrong size cannot force a huge reservation: hint 5000
  // with limit 1000 reserves 1001 bytes.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, limit) + 1));
  std::string block(static_cast<size_t>(std::min<uint64_t>(kReadBlock, limit + 1)), '\0');
  // Reaching limit + 1 bytes still returns success, so the caller must compare out.size() with the
  // limit to notice an oversized file. After a failed read, out keeps what was read before.
  while (out.size() <= limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), limit + 1 - out.size()));
    auto n = env.read(fd, block.data(), want);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    out.append(block.data(), *n);
  }
  return {};
}

std::string entry_revision(std::string_view path, EntryKind kind, const EntryMetadata& meta) {
  std::string input(path);
  // The NULs keep neighbouring fields apart: size 1 with time 23 and size 12 with time 3 would
  // otherwise hash the same text.
  input += '\0';
  input += kind_word(kind);
  input += '\0';
  input += std::to_string(meta.size);
  input += '\0';
  input += meta.mtime_ns > 0 ? std::to_string(meta.mtime_ns) : std::string("0");
  return "entry:" + platform::sha256_hex(input);
}

std::string listing_snapshot_digest(const std::vector<std::pair<std::string, std::string>>& entries) {
  platform::Sha256 h;
  static const char nul = '\0';
  // Order counts: the same pairs in another sequence give another digest, so listings to be
  // compared must be sorted alike.
  for (const auto& [path, revision] : entries) {
    h.update(path);
    h.update(&nul, 1);
    h.update(revision);
    h.update(&nul, 1);
  }
  return h.hex();
}

std::string format_utc_millis(int64_t ns) {
  // Rounding down keeps the remainders non-negative: ns -1 gives ms -1, secs -1, millis 999, days
  // -1 and sod 86399, which prints as 23:59:59.999 of the day before the epoch.
  int64_t ms = floor_div(ns, 1000000);
  int64_t secs = floor_div(ms, 1000);
  auto millis = static_cast<unsigned>(ms - secs * 1000);
  int64_t days = floor_div(secs, 86400);
  auto sod = static_cast<unsigned>(secs - days * 86400);
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), m, d, sod / 3600,
                (sod / 60) % 60, sod % 60, millis);
  return buf;
}

}  // namespace sv::vault_capabilities
