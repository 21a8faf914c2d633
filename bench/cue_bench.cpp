// The headphone cue path per graph cycle: four decks hand their pre-fader
// buffer to their rings and the cue mix sums them (fades, limiter). The
// reference, in the same run, is the least any hand-over must do: copy the
// four buffers and add them up. The figure is the CPU time of one cycle (a
// 256-frame buffer lasts 5.8 ms, a 1024-frame one 23.2 ms).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/cue_mix.h"

namespace tavrin {
namespace {

constexpr double RATE_HZ = 44100.0;

std::vector<float> deck_buffer(uint32_t n, float hz) {
  std::vector<float> v(2 * size_t{n});
  for (uint32_t i = 0; i < n; ++i)
    v[2 * i] = v[2 * i + 1] = 0.4f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 44100.0f);
  return v;
}

void BM_CueMix(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::array<std::shared_ptr<DeckParams>, DECK_COUNT> params;
  std::array<std::unique_ptr<CueTap>, DECK_COUNT> taps;
  CueTapList list{};
  std::array<std::vector<float>, DECK_COUNT> buffers;
  for (size_t i = 0; i < DECK_COUNT; ++i) {
    params[i] = std::make_shared<DeckParams>();
    params[i]->pfl.store(true);
    taps[i] = std::make_unique<CueTap>();
    list[i] = taps[i].get();
    buffers[i] = deck_buffer(n, 220.0f * static_cast<float>(i + 1));
  }
  CueMix mix(params, list);
  std::vector<float> out(2 * size_t{n});
  auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      if (taps[i]->begin_block(n))
        taps[i]->put(buffers[i].data(), n);
      taps[i]->commit_block();
    }
    now += std::chrono::microseconds(static_cast<int64_t>(n * 1e6 / RATE_HZ));
    mix.render(out.data(), n, now);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_CopyAndAdd(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::array<std::vector<float>, DECK_COUNT> buffers, copies;
  for (size_t i = 0; i < DECK_COUNT; ++i) {
    buffers[i] = deck_buffer(n, 220.0f * static_cast<float>(i + 1));
    copies[i].resize(buffers[i].size());
  }
  std::vector<float> out(2 * size_t{n});
  for (auto _ : state) {
    for (size_t i = 0; i < DECK_COUNT; ++i)
      std::memcpy(copies[i].data(), buffers[i].data(), sizeof(float) * copies[i].size());
    std::memset(out.data(), 0, sizeof(float) * out.size());
    for (size_t i = 0; i < DECK_COUNT; ++i)
      for (size_t k = 0; k < out.size(); ++k)
        out[k] += copies[i][k];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_CueMix)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAndAdd)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
