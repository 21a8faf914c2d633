// Throughput of the inbound OSC handler (decode + address grammar) per
// datagram, against a plain copy of the same bytes as the reference.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "osc/osc_test_util.h"
#include "osc/packet.h"

namespace {

using tavrin::test::bundle;
using tavrin::test::Bytes;
using tavrin::test::osc;

// The argument picks the input: 0 to 2 give a single message, and the default case, reached with
// 3, packs eight messages into one bundle. The cases must stay in step with the names in label()
// and with the DenseRange(0, 3) registrations.
Bytes datagram(int64_t kind) {
  switch (kind) {
    case 0:
      return osc("/deck/1/fader", {0.75f});
    case 1:
      return osc("/deck/0/cue/set");
    case 2:
      return osc("/some/unknown/address", {1.0f, 2.0f});
    default: {
      std::vector<Bytes> eight;
      for (int i = 0; i < 8; ++i)
        eight.push_back(osc("/deck/2/tempo", {1.0 + i * 0.01}));
      return bundle(eight);
    }
  }
}

// Indexes the array without a range check, so kind must be 0 to 3, although datagram() accepts any
// value.
const char* label(int64_t kind) {
  static const char* names[] = {"fader message", "cue message", "unknown address", "bundle of 8 tempo messages"};
  return names[kind];
}

void BM_OscDecode(benchmark::State& state) {
  Bytes b = datagram(state.range(0));
  // Built once outside the timed loop, so construction stays out of the figure.
  tavrin::OscDecoder decoder;
  std::vector<tavrin::OscAppCmd> out;
  for (auto _ : state) {
    bool ok = decoder.decode(b, out);
    // Marking both the result and the output pointer as used keeps the compiler from dropping the
    // decode.
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one datagram, so the bundle of eight tempo messages counts as one, not eight.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_OscDecode)->DenseRange(0, 3);

// Reference: copying the datagram out of a receive buffer, nothing else.
void BM_MemcpyReference(benchmark::State& state) {
  Bytes b = datagram(state.range(0));
  alignas(8) uint8_t buf[tavrin::OSC_RECV_BUFFER_BYTES];
  for (auto _ : state) {
    std::memcpy(buf, b.data(), b.size());
    benchmark::DoNotOptimize(buf);
    // Makes the compiler treat the bytes in buf as read, so the copy cannot be removed as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_MemcpyReference)->DenseRange(0, 3);

// Second reference: what the server pays for each datagram anyway, one
// loopback UDP send and its receive.
void BM_UdpLoopbackReference(benchmark::State& state) {
  Bytes b = datagram(state.range(0));
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so bind picks a free one; getsockname then writes it back into a,
  // which sendto uses as its destination.
  if (::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  alignas(8) uint8_t buf[tavrin::OSC_RECV_BUFFER_BYTES];
  for (auto _ : state) {
    ::sendto(tx, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The receive blocks until the datagram arrives, so sends and receives alternate and the queue
    // does not build up.
    benchmark::DoNotOptimize(::recv(rx, buf, sizeof buf, 0));
  }
  ::close(rx);
  ::close(tx);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_UdpLoopbackReference)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
