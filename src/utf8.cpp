#include "utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrin::utf8 {
namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "utf8_case_tables.inc"

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t SMALL_SIGMA = 0x3C3;
constexpr char32_t FINAL_SIGMA = 0x3C2;
constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;

bool in_ranges(const CodeRange* begin, const CodeRange* end, char32_t cp) {
  const auto* it = std::upper_bound(begin, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != begin && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) {
  return in_ranges(std::begin(CASED), std::end(CASED), cp);
}

bool is_case_ignorable(char32_t cp) {
  return in_ranges(std::begin(CASE_IGNORABLE), std::end(CASE_IGNORABLE), cp);
}

char32_t simple_lower(char32_t cp) {
  const auto* it = std::lower_bound(std::begin(LOWER_MAP), std::end(LOWER_MAP), cp,
                                    [](const LowerPair& p, char32_t c) { return p.from < c; });
  return it != std::end(LOWER_MAP) && it->from == cp ? it->to : cp;
}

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
      pos = i;
      ok = false;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return cp;
}

// Whether the capital sigma at [start, end) ends a word: preceded by a cased
// letter and not followed by one, case-ignorable characters skipped both ways.
bool is_final_sigma(std::string_view s, size_t start, size_t end) {
  bool cased_before = false;
  size_t j = start;
  while (j > 0) {
    size_t k = j - 1;
    while (k > 0 && j - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
      --k;
    size_t p = k;
    bool ok = true;
    char32_t cp = decode_checked(s, p, ok);
    if (p != j)
      cp = REPLACEMENT;  // ill-formed bytes: neither cased nor ignorable
    if (!is_case_ignorable(cp)) {
      cased_before = is_cased(cp);
      break;
    }
    j = k;
  }
  if (!cased_before)
    return false;
  size_t p = end;
  while (p < s.size()) {
    bool ok = true;
    const char32_t cp = decode_checked(s, p, ok);
    if (!is_case_ignorable(cp))
      return !is_cased(cp);
  }
  return true;
}

bool ascii_word(std::string_view s, size_t pos) {
  uint64_t w;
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

void append_lower(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // ASCII runs (most of any path) are copied whole and lowered in place.
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80)
        ++j;
      const size_t from = out.size();
      out.append(s.data() + i, j - i);
      for (size_t k = from; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z')
          out[k] = static_cast<char>(out[k] + ('a' - 'A'));
      }
      i = j;
      continue;
    }
    const size_t start = i;
    const char32_t cp = decode(s, i);
    if (cp == CAPITAL_I_WITH_DOT) {
      out += "i\xCC\x87";  // the one mapping to two code points: i + combining dot above
    } else if (cp == CAPITAL_SIGMA) {
      append(out, is_final_sigma(s, start, i) ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      append(out, simple_lower(cp));
    }
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(out, text);
  return out;
}

}  // namespace tavrin::utf8
