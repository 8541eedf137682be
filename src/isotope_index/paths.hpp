// The two text operations of the isotope change index that other indexes share:
// the Vault-relative key of a file path and the test for SQLite corruption
// texts. Pure functions; any thread may call. Only "/" separates components.
#pragma once

#include <string>
#include <string_view>

namespace sv::isotope {

// The key of `path`: when `root`'s components are the leading components of
// `path` (repeated separators and "." components do not count), the remaining
// components joined by "/" (empty for the root itself); otherwise `path`
// unchanged. A remainder holding ".." does not lie under the root.
std::string to_forward_slashes(std::string_view root, std::string_view path);

// True when the ASCII-lower-cased text contains one of SQLite's corruption
// messages ("database disk image is malformed", "file is not a database",
// "database corruption", "malformed database schema").
bool is_sqlite_corruption_text(std::string_view text);

}  // namespace sv::isotope
