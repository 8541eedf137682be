// The interface's door into a Vault's files: read (text and bytes), write,
// create-new, append, create folder, remove, rename, copy, stat, exists and list
// on paths inside an authorized Vault root. Every path is opened beneath the
// Vault root without crossing a symbolic link; a regular file with a second name
// (a hard link) is refused like a link, for reading and for writing alike, since
// its other name may lie anywhere (in a private folder, outside the Vault).
//
// Changes run under the Vault's write rules, the ones the assistant's writes
// use: the process-wide mutation lock and the Vault's writer lock shared with
// other processes, new content staged as a synced hidden sibling
// (".<name>.sarvoketra-<uuid>.tmp", swept as debris when a process died
// holding one) and published by one rename within the folder, never written in
// place. A write may carry the revision its caller last read ("sha256:" + hex of
// the bytes); the file is re-hashed right before the rename and nothing is
// written when it changed. Stateless; any blocking worker may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"
#include "records/record.hpp"

namespace sv::vault_capabilities {

// Refusal codes of the door.
inline constexpr std::string_view kFileNotFound = "VAULT_FILE_NOT_FOUND";
inline constexpr std::string_view kFileExists = "VAULT_FILE_EXISTS";
inline constexpr std::string_view kFileRevisionConflict = "VAULT_FILE_REVISION_CONFLICT";
inline constexpr std::string_view kFileLinkRefused = "VAULT_FILE_LINK_REFUSED";
inline constexpr std::string_view kFileNotAFile = "VAULT_FILE_NOT_A_FILE";
inline constexpr std::string_view kFileNotAFolder = "VAULT_FILE_NOT_A_FOLDER";
inline constexpr std::string_view kFileOutsideVault = "VAULT_FILE_OUTSIDE_VAULT";
inline constexpr std::string_view kFileInvalid = "VAULT_FILE_INVALID";
inline constexpr std::string_view kFileLocked = "VAULT_FILE_LOCKED";
inline constexpr std::string_view kFileIo = "VAULT_FILE_IO";

// A refusal: its code, a message naming the entry, and for a revision conflict
// the file's revision as it is now (when it could be read).
struct VaultFileError {
  std::string code;
  std::string message;
  std::optional<std::string> current_revision;
};

template <class T>
using FileResult = Result<T, VaultFileError>;

// A path inside a Vault: the Vault root (canonical) and the path below it
// ("a/b.md"; "" for the root itself).
struct VaultFileLocation {
  std::string root;
  std::string relative;
};

struct VaultFileText {
  std::string content;
  std::string revision;
  uint64_t size = 0;
  int64_t mtime = 0;  // milliseconds since 1970
};

struct VaultFileBytes {
  std::string data;  // base64 (the bridge carries text)
  std::string revision;
  uint64_t size = 0;
};

struct VaultFileWritten {
  std::string revision;  // of the bytes now in the file
  bool created = false;
  uint64_t size = 0;
};

struct VaultFileStat {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  uint64_t size = 0;
  int64_t mtime = 0;  // milliseconds since 1970
  uint64_t nlink = 0;
};

struct VaultDirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};

// Largest file the door reads or writes (the file plug-in's bound).
inline constexpr uint64_t kVaultFileLimit = uint64_t{512} << 20;

// The location of `path` (absolute, lexically normalized) in the Vault `root`
// (canonical, from the authorized roots) whose canonical form `canonical` lies
// under it. The relative part is taken from `path` itself, so a link on the way
// is never resolved here (the open refuses it). Errors: OUTSIDE_VAULT.
FileResult<VaultFileLocation> locate_vault_file(platform::Env& env, const std::string& root, const std::string& path);

FileResult<VaultFileText> read_vault_text(platform::Env& env, const VaultFileLocation& at);
FileResult<VaultFileBytes> read_vault_bytes(platform::Env& env, const VaultFileLocation& at);

struct VaultWriteOptions {
  std::optional<std::string> expected_revision;  // write only over these bytes
  bool create_new = false;                       // only where nothing has the name
  bool create_parents = false;                   // make missing folders on the way
};
// Replaces or creates the file with `bytes`. Errors: REVISION_CONFLICT (the
// expected revision no longer matches, or the file is gone), EXISTS (create_new
// over an entry), LINK_REFUSED, NOT_A_FILE, NOT_FOUND (a missing parent), LOCKED, IO.
FileResult<VaultFileWritten> write_vault_file(platform::Env& env, const VaultFileLocation& at, std::string_view bytes,
                                              const VaultWriteOptions& options);
// Adds `text` to the end of the file, creating it when absent; with an expected
// revision the file must still hold those bytes.
FileResult<VaultFileWritten> append_vault_file(platform::Env& env, const VaultFileLocation& at, std::string_view text,
                                               const std::optional<std::string>& expected_revision);
// Creates the folder; `recursive` makes its missing parents too and accepts an
// existing folder.
FileResult<void> make_vault_folder(platform::Env& env, const VaultFileLocation& at, bool recursive);
// Removes a file, a link (never what it points to) or an empty folder; with
// `recursive` a folder and everything in it. The Vault root is never removed.
FileResult<void> remove_vault_entry(platform::Env& env, const VaultFileLocation& at, bool recursive);
// Renames within one Vault; `replace` lets the new name take an existing file's place.
FileResult<void> rename_vault_entry(platform::Env& env, const VaultFileLocation& from, const VaultFileLocation& to,
                                    bool replace);
// Copies a file's bytes to a new or replaced file.
FileResult<VaultFileWritten> copy_vault_file(platform::Env& env, const VaultFileLocation& from,
                                             const VaultFileLocation& to);
// The entry itself (a link is reported, not followed).
FileResult<VaultFileStat> stat_vault_entry(platform::Env& env, const VaultFileLocation& at);
// False for a missing entry or one that cannot be reached without crossing a link.
bool vault_entry_exists(platform::Env& env, const VaultFileLocation& at);
FileResult<std::vector<VaultDirEntry>> read_vault_folder(platform::Env& env, const VaultFileLocation& at);

// ---- many entries in one call (the file tree, the manifest and the tag index) ----

// One folder of the Vault's walk: its path below the folder walked ("" for that
// folder) and its listed entries in directory order, each folder's name ending
// in "/" (a name never holds one).
struct VaultWalkFolder {
  std::string path;
  std::vector<std::string> names;
};

// The folders in the order a depth-first walk enters them: a folder's record
// comes before those of the folders inside it, which follow in its names' order.
struct VaultWalk {
  std::vector<VaultWalkFolder> folders;
  std::vector<std::string> unreadable;  // folders that could not be read (skipped)
  bool truncated = false;               // the limit was reached
};

// The manifest's names: dot names, "node_modules" folders and "Thumbs.db" files are
// not listed; neither is anything but folders and regular files (links included).
bool hidden_from_manifest(std::string_view name, bool is_directory);

// Every entry below the folder, depth first in directory order, at most `limit`
// entries (folders and files), without crossing a link. Errors: those of opening
// the folder itself.
FileResult<VaultWalk> walk_vault(platform::Env& env, const VaultFileLocation& at, size_t limit);

// One folder's folders and regular files in directory order (a folder's name ending
// in "/"; links and other entries are left out), with each one's modification and
// birth times (milliseconds since 1970, 0 when unknown or, for birth, where the file
// system keeps none) when asked for; or its refusal code.
struct VaultFolderListing {
  std::string path;  // as asked, below the root
  std::optional<std::vector<std::string>> names;
  std::optional<std::vector<int64_t>> mtimes;
  std::optional<std::vector<int64_t>> btimes;
  std::optional<std::string> code;
};

// The entries of each folder of `folders` (paths below `at`, "" for `at` itself).
FileResult<std::vector<VaultFolderListing>> list_vault_folders(platform::Env& env, const VaultFileLocation& at,
                                                               const std::vector<std::string>& folders,
                                                               bool with_times);

// What of a note the tag reader needs, or the refusal code of its read.
struct VaultTagText {
  std::string path;  // as asked, below the root
  std::optional<std::string> text;
  std::optional<std::string> code;
};

// The part of a note's text that holds its tags: the front matter as written
// (from a first line "---" to the first closing "---" line), then each run of
// non-space bytes of the rest that holds a "#", one a line. A tag reader that
// reads tags from front matter and from "#" words that start the text or follow
// white space finds the same tags in it as in the whole text.
std::string tag_source_text(std::string_view text);

// The tag source of each note of `paths` (below `at`); files over `max_bytes`
// are refused like unreadable ones.
FileResult<std::vector<VaultTagText>> read_vault_tag_texts(platform::Env& env, const VaultFileLocation& at,
                                                           const std::vector<std::string>& paths, uint64_t max_bytes);

// Strict base64 of RFC 4648 (padding required); none for anything else.
std::optional<std::string> decode_file_base64(std::string_view text);
std::string encode_file_base64(std::string_view bytes);

}  // namespace sv::vault_capabilities

namespace sv {

template <>
struct records::Record<vault_capabilities::VaultFileError> {
  using T = vault_capabilities::VaultFileError;
  static constexpr std::string_view name = "VaultFileError";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("code", &T::code), req("message", &T::message), opt("currentRevision", &T::current_revision)};
};

template <>
struct records::Record<vault_capabilities::VaultFileText> {
  using T = vault_capabilities::VaultFileText;
  static constexpr std::string_view name = "VaultFileText";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("content", &T::content), req("revision", &T::revision),
                                            req("size", &T::size), req("mtime", &T::mtime)};
};

template <>
struct records::Record<vault_capabilities::VaultFileBytes> {
  using T = vault_capabilities::VaultFileBytes;
  static constexpr std::string_view name = "VaultFileBytes";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("data", &T::data), req("revision", &T::revision), req("size", &T::size)};
};

template <>
struct records::Record<vault_capabilities::VaultFileWritten> {
  using T = vault_capabilities::VaultFileWritten;
  static constexpr std::string_view name = "VaultFileWritten";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("revision", &T::revision), req("created", &T::created), req("size", &T::size)};
};

template <>
struct records::Record<vault_capabilities::VaultFileStat> {
  using T = vault_capabilities::VaultFileStat;
  static constexpr std::string_view name = "VaultFileStat";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("isFile", &T::is_file),     req("isDirectory", &T::is_directory), req("isSymlink", &T::is_symlink),
                 req("size", &T::size),          req("mtime", &T::mtime),              req("nlink", &T::nlink)};
};

template <>
struct records::Record<vault_capabilities::VaultDirEntry> {
  using T = vault_capabilities::VaultDirEntry;
  static constexpr std::string_view name = "VaultDirEntry";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("name", &T::name), req("isDirectory", &T::is_directory),
                                            req("isFile", &T::is_file), req("isSymlink", &T::is_symlink)};
};

template <>
struct records::Record<vault_capabilities::VaultWalkFolder> {
  using T = vault_capabilities::VaultWalkFolder;
  static constexpr std::string_view name = "VaultWalkFolder";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &T::path), req("names", &T::names)};
};

template <>
struct records::Record<vault_capabilities::VaultWalk> {
  using T = vault_capabilities::VaultWalk;
  static constexpr std::string_view name = "VaultWalk";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("folders", &T::folders), req("unreadable", &T::unreadable),
                                            req("truncated", &T::truncated)};
};

template <>
struct records::Record<vault_capabilities::VaultFolderListing> {
  using T = vault_capabilities::VaultFolderListing;
  static constexpr std::string_view name = "VaultFolderListing";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &T::path), opt("names", &T::names), opt("mtimes", &T::mtimes),
                                            opt("btimes", &T::btimes), opt("code", &T::code)};
};

template <>
struct records::Record<vault_capabilities::VaultTagText> {
  using T = vault_capabilities::VaultTagText;
  static constexpr std::string_view name = "VaultTagText";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &T::path), opt("text", &T::text), opt("code", &T::code)};
};

}  // namespace sv
