#include "text_fold.h"

#include <utf8proc.h>

#include "utf8.h"

namespace tavrin {
namespace {

constexpr auto FOLD_OPTIONS =
    static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);

// The longest full decomposition of one character is 18 code points (U+FDFA).
constexpr utf8proc_ssize_t MAX_PARTS = 32;

// Folds `text` with `options`: ASCII here, every other character through
// utf8proc.
void append_with(std::string& out, std::string_view text, utf8proc_option_t options) {
  // Most names in a music library are mostly ASCII, where folding is only
  // lower-casing: bytes below 0x80 are done here, and only the other
  // characters go through the library, one at a time (no whole-text
  // allocation per path: opening the selector folds 100,000 of them).
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++pos;
      continue;
    }
    const char32_t cp = utf8::decode(text, pos);  // ill-formed bytes read as U+FFFD
    utf8proc_int32_t parts[MAX_PARTS];
    int boundclass = UTF8PROC_BOUNDCLASS_START;
    const utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts, MAX_PARTS, options, &boundclass);
    if (n < 0 || n > MAX_PARTS) {
      utf8::append(out, cp);  // not expected for a scalar value; keep the character as it is
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i)
      utf8::append(out, static_cast<char32_t>(parts[i]));
  }
}

}  // namespace

void append_folded(std::string& out, std::string_view text) {
  append_with(out, text, FOLD_OPTIONS);
}

std::string case_folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_with(out, text, UTF8PROC_CASEFOLD);
  return out;
}

std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_folded(out, text);
  return out;
}

}  // namespace tavrin
