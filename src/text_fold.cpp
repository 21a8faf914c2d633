#include "text_fold.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "utf8.h"

namespace tavrin {
namespace {

constexpr auto FOLD_OPTIONS =
    static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80)
      return false;
  }
  return true;
}

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

}  // namespace

void append_folded(std::string& out, std::string_view text) {
  // Most names in a music library are plain ASCII, where folding is only
  // lower-casing: that keeps opening the selector on 100,000 paths quick.
  if (is_ascii(text)) {
    for (unsigned char c : text)
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
    return;
  }
  const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::lossy(text);
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &raw, FOLD_OPTIONS);
  const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> mapped(raw);
  if (n < 0) {
    // Valid UTF-8 does not fail; should the library run out of memory, a
    // lower-cased text still finds most of what the user types.
    utf8::append_lower(out, valid);
    return;
  }
  out.append(reinterpret_cast<const char*>(mapped.get()), static_cast<size_t>(n));
}

std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_folded(out, text);
  return out;
}

}  // namespace tavrin
