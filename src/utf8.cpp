/*
 * Validates, decodes and repairs UTF-8 through one shared decoder, so validation and replacement
 * agree on what is ill-formed. The decoder reports failure in a flag apart from the code point,
 * because U+FFFD can also occur in the input as a real character. No state is kept between calls;
 * the caller's position carries the progress.
 */
#include "utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrin::utf8 {
namespace {

// Decodes one code point; `ok` is false for an ill-formed sequence (the
// result is then U+FFFD and `pos` has moved over its maximal subpart).
char32_t decode_checked(std::string_view s, size_t& pos, bool& ok) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong below U+0800
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong below U+10000
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    ok = false;
    return REPLACEMENT;
  }
  size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    const unsigned b = i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
    if (i >= s.size() || b < lo || b > hi) {
      // Stops at the offending byte without consuming it, since it may begin the next character:
      // E2 82 41 advances by two, and 41 then decodes as "A".
      pos = i;
      ok = false;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
    // Only the first continuation byte can have a narrowed range; later ones take the full 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return cp;
}
bool ascii_word(std::string_view s, size_t pos) {
  uint64_t w;
  // memcpy allows any alignment, but eight bytes must remain from `pos`; the caller checks that.
  std::memcpy(&w, s.data() + pos, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

char32_t decode(std::string_view bytes, size_t& pos) {
  bool ok = true;
  return decode_checked(bytes, pos, ok);
}

bool is_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size() && ascii_word(bytes, i)) {
      i += 8;
      continue;
    }
    bool ok = true;
    decode_checked(bytes, i, ok);
    if (!ok)
      return false;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits go into the lead byte, the low six into the
    // continuation.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes))
    return std::string(bytes);
  std::string out;
  // A single bad byte becomes three, so the output can outgrow the input; past this reserve the
  // string reallocates.
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    bool ok = true;
    const char32_t cp = decode_checked(bytes, i, ok);
    if (ok)
      out.append(bytes.substr(start, i - start));
    else
      append(out, cp);
  }
  return out;
}

}  // namespace tavrin::utf8
