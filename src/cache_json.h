#pragma once
// CacheFile and its JSON form: the strict reader and the compact writer of the
// file index cache. Pure functions, any thread. Free of util/error.h so that
// the fuzz target, built by clang 14, can compile it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The record stored in the cache file: the root text of the scanned tree and
// every audio file found, as path texts in scan order.
struct CacheFile {
  std::string root;
  std::vector<std::string> files;

  bool operator==(const CacheFile&) const = default;
};

// Reads one JSON object holding "root" (a string) and "files" (an array of
// strings). Whitespace may surround tokens, keys may come in any order and
// other keys are skipped whatever their value. Anything else fails: ill-formed
// UTF-8, a missing or repeated key, a wrong value type, bytes after the
// object, nesting deeper than MAX_DEPTH inside a skipped value.
std::optional<CacheFile> parse_cache(std::string_view text);

// The compact form: {"root":...,"files":[...]} with no whitespace and no
// trailing newline. Names are paths as bytes: the ones that are not UTF-8
// are written as text with U+FFFD and, losslessly, in two more members
// ("root_bytes", "file_bytes") that parse_cache() reads back, so that such a
// file still opens after a restart. An index of UTF-8 names has neither.
std::string serialize_cache(const CacheFile& cache);

inline constexpr int CACHE_JSON_MAX_DEPTH = 128;

}  // namespace tavrin
