// Character widths, UTF-8 decoding and sanitising.
#include <locale.h>
#include <wchar.h>

#include <atomic>

#include "termkit/buffer.h"

namespace termkit {
namespace {

// wcwidth answers by the calling thread's LC_CTYPE; we ask under a UTF-8 locale
// whatever the process set, switching only around the call.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t{}); l) return l;
    }
    return locale_t{};
  }();
  return loc;
}

// Rough fallback for a system without any UTF-8 locale: the East Asian wide
// blocks and the emoji planes take two columns.
int fallback_width(char32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x231A && c <= 0x231B) || (c >= 0x23E9 && c <= 0x23F3) ||
      (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
      (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

int lookup_width(char32_t c) {
  const locale_t loc = utf8_locale();
  if (!loc) return fallback_width(c);
  const locale_t old = uselocale(loc);
  const int w = wcwidth(static_cast<wchar_t>(c));
  uselocale(old);
  return w;
}

// The screen redraws the same few hundred glyphs every frame: remember the
// answers for the Basic Multilingual Plane (value + 2; 0 = not asked yet).
std::atomic<int8_t> bmp_width_cache[0x10000];

}  // namespace

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return 1;
  if (is_control(c)) return -1;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  if (c < 0x10000) {
    int8_t v = bmp_width_cache[c].load(std::memory_order_relaxed);
    if (v == 0) {
      v = static_cast<int8_t>(std::clamp(lookup_width(c), -1, 2) + 2);
      bmp_width_cache[c].store(v, std::memory_order_relaxed);
    }
    return v - 2;
  }
  return std::clamp(lookup_width(c), -1, 2);
}

char32_t decode_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    c = b0 & 0x07;
  } else {
    ++i;
    return REPLACEMENT_CHAR;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < n; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return REPLACEMENT_CHAR;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if ((b & 0xC0) != 0x80) {
      i = j;  // the byte that broke the sequence starts the next character
      return REPLACEMENT_CHAR;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 2 && c < 0x800) || (n == 3 && c < 0x10000) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return REPLACEMENT_CHAR;
  return c;
}

size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char enc[4];
  out.append(enc, encode_utf8(c, enc));
}

size_t text_width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c = decode_utf8(s, i);
    int cw = char_width(c);
    w += cw < 0 ? 1 : static_cast<size_t>(cw);  // shown as U+FFFD
  }
  return w;
}

std::string_view cut_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

size_t Line::width() const {
  size_t w = 0;
  for (const auto& s : spans) w += text_width(s.text);
  return w;
}

}  // namespace termkit
