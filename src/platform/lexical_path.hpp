// Paths taken apart and normalized by their text alone: "/" is the only
// separator ("\" is an ordinary name character), nothing touches the disk, no
// state; any thread may call. The three normalizations differ only in what a
// ".." with nothing left to climb does, and each is named for what it is for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::platform {

// True when `path` starts with "/".
bool is_absolute_path(std::string_view path);

// The names of `path` in order, split on "/": empty and "." parts dropped, ".."
// kept, nothing resolved. The root of an absolute path is not a name.
std::vector<std::string_view> path_names(std::string_view path);

// The same with a leading "/" as the first component "/".
std::vector<std::string_view> path_components(std::string_view path);

// For comparing paths (set membership, prefix tests): "." and ".." resolved, and
// a ".." with nothing before it is dropped, since nothing lies above the start:
// "/.." is "/", "../a" is "a", "a/.." is "". Repeated and trailing separators
// collapse; names are kept byte for byte.
std::string normalize_for_comparison(std::string_view path);

// For a path handed back to a caller who may still join it onto another: as
// normalize_for_comparison, except that a relative path keeps the ".." steps it
// starts with ("../a" stays "../a", "a/../../b" is "../b"), and a path that
// normalizes to nothing is ".".
std::string normalize_for_joining(std::string_view path);

// For names that must stay below where they start (archive entries, paths
// checked against a scope): "." and ".." resolved; none when a ".." would climb
// above the start (the root of an absolute path, the first name of a relative
// one). An absolute path keeps its "/" ("/" itself for the root); a relative one
// may come out "".
std::optional<std::string> normalize_confined(std::string_view path);

}  // namespace sv::platform
