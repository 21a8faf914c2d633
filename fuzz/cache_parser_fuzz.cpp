// Arbitrary bytes into the cache file reader: it must reject or accept, never
// crash, and what it accepts must survive a write and a second reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cache = tavrin::parse_cache(text);
  if (cache) {
    const auto again = tavrin::parse_cache(tavrin::serialize_cache(*cache));
    if (!again || !(*again == *cache))
      std::abort();
  }
  return 0;
}
