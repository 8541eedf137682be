/*
 * Joins a session's WAV segments into one recording in memory and hands it to the Vault writer.
 * Names are checked before anything is opened, a first pass adds up the file sizes to fix the
 * buffer, and a second pass validates each segment and appends its samples. The header is filled
 * in last, when the total is known. Since the Vault write comes after every segment has been read,
 * a bad segment leaves the Vault file untouched.
 */
#include "audio_local/session_archive.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/fs.hpp"

namespace sv::audio_local {

namespace {

using vault_capabilities::FileResult;
using vault_capabilities::VaultFileError;
using vault_capabilities::VaultFileWritten;

// 12 bytes of RIFF and WAVE, 24 of the format chunk and 8 that open the data chunk. Samples start
// here, both in the segments and in the merged file.
constexpr size_t kHeader = 44;

VaultFileError refusal(std::string_view code, std::string message) {
  return VaultFileError{std::string(code), std::move(message), std::nullopt};
}

// Little-endian whatever the host's byte order: 44 AC 00 00 reads as 0xAC44, or 44100. Each byte
// is widened to uint32_t first, because shifting a promoted int by 24 could reach its sign bit.
uint32_t u32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}

// Fills the 44 bytes at `h` for 16-bit mono PCM. At a rate of 16000 with 32000 data bytes, one
// second, the RIFF size is 32036, the byte rate 32000 and the frame size 2.
void write_header(char* h, uint32_t rate, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, rate);
  put32(h + 28, rate * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

// Reads exactly `len` bytes at `offset`; false at an early end of file.
platform::SysResult<bool> read_at(platform::Env& env, int fd, char* out, size_t len, uint64_t offset) {
  // One pread may return less than asked, so the loop goes on from where it stopped. A system
  // error comes back as an error, apart from the `false` that means the file ended.
  while (len > 0) {
    auto n = env.pread(fd, out, len, offset);
    if (!n) return fail(n.error());
    if (*n == 0) return false;
    out += *n;
    len -= *n;
    offset += *n;
  }
  return true;
}

}  // namespace

std::optional<SegmentShape> segment_shape(std::string_view header, uint64_t file_size) {
  // The size test also keeps `file_size - kHeader` below from wrapping around.
  if (header.size() < kHeader || file_size < kHeader) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return std::nullopt;
  // Format 1 (PCM), one channel, 16 bits. A rate of 0 is refused here, which lets archive_session
  // use 0 for "no segment seen yet".
  if (u16(h + 20) != 1 || u16(h + 22) != 1 || u16(h + 34) != 16 || u32(h + 24) == 0) return std::nullopt;
  // A header claiming 1000 bytes in a file of 543 gives min(1000, 499) = 499, then 498 after the
  // odd byte is dropped.
  uint64_t bytes = std::min<uint64_t>(u32(h + 40), file_size - kHeader);
  bytes -= bytes % 2;  // an odd byte would shift every later sample
  return SegmentShape{u32(h + 24), bytes};
}

// The name becomes part of a path. Without '/' and without a leading '.', it can neither add a
// level nor be "." or "..".
bool is_session_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_segment_name(std::string_view name) {
  // 11 is the length of "seg-001.wav". Testing it first keeps both substr calls in range and stops
  // the prefix and suffix from overlapping.
  if (name.size() < 11 || name.substr(0, 4) != "seg-" || name.substr(name.size() - 4) != ".wav") return false;
  for (char c : name.substr(4, name.size() - 8)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

FileResult<VaultFileWritten> archive_session(platform::Env& env, const std::string& data_dir, const std::string& session,
                                             const std::vector<std::string>& segments,
                                             const vault_capabilities::VaultFileLocation& at) {
  // All names are judged before the first open, so a bad name late in the list costs no reading.
  if (!is_session_name(session)) return fail(refusal(kSessionInvalid, "Not a session folder name: " + session));
  if (segments.empty()) return fail(refusal(kSessionInvalid, "The session has no segments: " + session));
  for (const auto& name : segments) {
    if (!is_segment_name(name)) return fail(refusal(kSessionInvalid, "Not a segment name: " + name));
  }
  auto io = [&](const platform::SysError& e, const std::string& name) {
    return refusal(kSessionIo, "Segment " + session + "/" + name + " does not read: " + e.message());
  };
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  dir_flags.nofollow = false;  // the data folder itself may be reached through a link
  auto data = env.open(platform::kCwd, data_dir, dir_flags);
  if (!data) return fail(refusal(kSessionIo, "The application's data folder does not open: " + data.error().message()));
  auto folder = platform::open_dir_beneath(env, data->get(), std::string(kSessionsFolder) + "/" + session);
  if (!folder) return fail(refusal(kSessionIo, "Session folder " + session + " does not open: " + folder.error().message()));

  // The sizes first, so the merged bytes are laid out once.
  uint64_t room = kHeader;
  for (const auto& name : segments) {
    auto st = env.stat(folder->get(), name, false);
    if (!st) return fail(io(st.error(), name));
    // Whole file sizes, segment headers included, so this is an upper estimate: two files of 1044
    // bytes give 44 + 2088 = 2132, while the merged file needs 2044.
    room += st->size;
  }
  // Left unfilled: every byte up to `used` is read from a segment or is the header.
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(room, vault_capabilities::kVaultFileLimit + kHeader));
  std::unique_ptr<char[]> out(new char[capacity]);
  size_t used = kHeader;
  uint32_t rate = 0;
  for (const auto& name : segments) {
    auto fd = platform::open_regular(env, folder->get(), name);
    if (!fd) return fail(io(fd.error(), name));
    // Taken from the open descriptor, so the size and link count belong to the file actually read,
    // even if the name has been given to another since the first pass.
    auto st = env.fstat(fd->get());
    if (!st) return fail(io(st.error(), name));
    if (st->nlink > 1) return fail(refusal(kSegmentInvalid, "Segment " + session + "/" + name + " has a second name."));
    char head[kHeader];
    // A file too short for a header is not read at all; it becomes `false` and is refused as an
    // invalid segment, not as an I/O failure.
    auto got = st->size >= kHeader ? read_at(env, fd->get(), head, kHeader, 0) : platform::SysResult<bool>(false);
    if (!got) return fail(io(got.error(), name));
    auto shape = *got ? segment_shape(std::string_view(head, kHeader), st->size) : std::nullopt;
    // The first segment sets the rate and the others must match it, because the samples are joined
    // without resampling.
    if (!shape || (rate != 0 && shape->rate != rate)) {
      return fail(refusal(kSegmentInvalid, "Segment " + session + "/" + name + " is not a 16-bit mono PCM WAV of the session's rate."));
    }
    rate = shape->rate;
    const uint64_t bytes = shape->data_bytes;
    // `used` already counts the header, so the limit applies to the finished file.
    if (used + bytes > vault_capabilities::kVaultFileLimit) {
      return fail(refusal(vault_capabilities::kFileInvalid, "The merged recording is too large for a Vault file: " + session));
    }
    // A segment that grew since its size was taken.
    if (used + bytes > capacity) return fail(refusal(kSessionIo, "Segment " + session + "/" + name + " changed while it was read."));
    // Reading from offset 44 leaves the segment's own header behind, so its samples follow
    // directly on those of the previous segment.
    auto whole = read_at(env, fd->get(), out.get() + used, static_cast<size_t>(bytes), kHeader);
    if (!whole) return fail(io(whole.error(), name));
    if (!*whole) return fail(refusal(kSessionIo, "Segment " + session + "/" + name + " changed while it was read."));
    used += static_cast<size_t>(bytes);
  }
  write_header(out.get(), rate, static_cast<uint32_t>(used - kHeader));
  return vault_capabilities::write_vault_file(env, at, std::string_view(out.get(), used),
                                              vault_capabilities::VaultWriteOptions{std::nullopt, false, true});
}

}  // namespace sv::audio_local
