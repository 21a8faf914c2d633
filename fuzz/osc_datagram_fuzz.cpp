// Bytes of one datagram in, deck commands out: the whole inbound OSC path
// short of the socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "osc/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server never hands over more than its receive buffer.
  if (size > tavrin::OSC_RECV_BUFFER_BYTES) size = tavrin::OSC_RECV_BUFFER_BYTES;
  static tavrin::OscDecoder decoder;
  std::vector<tavrin::OscAppCmd> out;
  bool ok = decoder.decode(std::span<const uint8_t>(data, size), out);
  if (!ok && !out.empty()) std::abort();  // a dropped datagram must yield nothing
  // Every message yields at most one command, and a message takes 8 bytes or more.
  if (out.size() > size / 8) std::abort();
  auto once = tavrin::decode_datagram(std::span<const uint8_t>(data, size));
  if (once.has_value() != ok || (once && once->size() != out.size())) std::abort();
  return 0;
}
