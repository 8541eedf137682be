// The text operations of the isotope change index: the Vault-relative key of a
// file path, and the test for SQLite corruption texts it shares with the other
// indexes (sqlite_util). Pure functions; any thread may call. Only "/" separates
// components.
#pragma once

#include <string>
#include <string_view>

#include "sqlite_util/sqlite_util.hpp"

namespace sv::isotope_index {

// The key of `path`: when `root`'s components are the leading components of
// `path` (repeated separators and "." components do not count), the remaining
// components joined by "/" (empty for the root itself); otherwise `path`
// unchanged. A remainder holding ".." does not lie under the root.
std::string to_forward_slashes(std::string_view root, std::string_view path);

using sqlite_util::is_sqlite_corruption_text;

}  // namespace sv::isotope_index
