#pragma once
// The inbound OSC datagram handler: the bytes of one datagram in, the
// commands it asks for out, in order. Pure code with no I/O, so the server
// thread, the tests and the fuzzer all run exactly the same path.
//
// Kept free of util/error.h: the fuzzer's compiler cannot build std::expected.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "osc/osc_cmd.h"

namespace tavrin {

// The largest datagram the server reads; longer ones are cut to this size.
inline constexpr size_t OSC_RECV_BUFFER_BYTES = 4096;

// "2", "+2" and "002" are deck 2; anything but optional "+" and digits with a
// value of 0..3 is no deck.
std::optional<DeckId> parse_deck_number(std::string_view text);

// The address grammar. `numeric` is the message's first argument when that is
// an int32, float32 or float64 (converted to float), else empty.
std::optional<OscAppCmd> command_for(std::string_view address, std::optional<float> numeric);

// Decodes datagrams. Keeps scratch space between calls so that steady traffic
// allocates nothing but what the OSC library itself needs per message.
// Threads: one decoder per thread (the "osc-server" thread owns its own).
class OscDecoder {
 public:
  // Decodes the whole datagram (a message, or a bundle with nested bundles,
  // time tags ignored) and appends the commands of its known messages to
  // `out` (cleared first). Returns false and leaves `out` empty when any part
  // of the datagram fails to decode: nothing of a broken datagram is applied.
  bool decode(std::span<const uint8_t> datagram, std::vector<OscAppCmd>& out);

 private:
  bool decode_message(std::span<const uint8_t> bytes, std::vector<OscAppCmd>& out);

  std::vector<size_t> bundle_ends_;
  std::vector<uint64_t> scratch_;  // 8-byte aligned copy of one message
};

// One-shot form of OscDecoder::decode: nullopt when the datagram is dropped.
std::optional<std::vector<OscAppCmd>> decode_datagram(std::span<const uint8_t> datagram);

}  // namespace tavrin
