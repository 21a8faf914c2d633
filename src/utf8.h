#pragma once
// UTF-8 helpers for file names and search text: validation, decoding and
// encoding, and the lossy conversion of raw path bytes to text.
// Pure functions, safe on any thread. Kept free of util/error.h so that the
// cache parser's fuzz target (built by an older clang) can compile them.
#include <string>
#include <string_view>

namespace tavrin::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid(std::string_view bytes);

// Decodes the code point at `pos` and advances `pos` past it. An ill-formed
// sequence yields U+FFFD and advances over its maximal subpart, so that every
// byte is consumed exactly once. Requires pos < bytes.size().
char32_t decode(std::string_view bytes, size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append(std::string& out, char32_t cp);

// `bytes` as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace tavrin::utf8
