// Arbitrary bytes into the key decoder, whole and in pieces, with flushes in
// between: it must never crash, hang or hold more than one unfinished sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "termkit/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  termkit::KeyDecoder whole;
  whole.feed(all);
  whole.flush();
  while (whole.next()) {
  }
  if (whole.has_partial()) __builtin_trap();

  // The first byte picks piece sizes (1..8) and after which pieces "the wait
  // ran out" (a flush).
  if (size < 2) return 0;
  termkit::KeyDecoder split;
  const uint8_t seed = data[0];
  size_t i = 1, step = 0;
  while (i < size) {
    const size_t n = 1 + ((seed >> (step % 8)) & 7);
    split.feed(all.substr(i, n));
    i += n;
    if ((seed >> (step % 5)) & 1) split.flush();
    ++step;
    while (auto e = split.next()) {
      if (e->key == termkit::Key::F && (e->f_num < 1 || e->f_num > 12)) __builtin_trap();
      if (e->mods > 15) __builtin_trap();
    }
  }
  return 0;
}
