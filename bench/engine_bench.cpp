// The longest time the command thread holds a deck lock while a ten-minute
// track streams in (every chunk through handle_cmd), seen from a thread that
// takes the lock the way the render callback does. The reference, in the same
// run, is the plain approach: one growing sample vector appended to under the
// lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/command.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t TRACK_FRAMES = 10 * 60 * 44100;
constexpr uint64_t CHUNK_FRAMES = 262144;  // what the loader sends per SamplesChunk

// The loader's chunks: freshly written memory, as a decoder leaves it.
std::vector<std::vector<float>> track_chunks() {
  std::vector<std::vector<float>> chunks;
  for (uint64_t start = 0; start < TRACK_FRAMES; start += CHUNK_FRAMES) {
    const uint64_t n = std::min(CHUNK_FRAMES, TRACK_FRAMES - start);
    std::vector<float> v(2 * n);
    for (uint64_t i = 0; i < 2 * n; ++i)
      v[i] = static_cast<float>((start + i) % 1000) * 1e-3f;
    chunks.push_back(std::move(v));
  }
  return chunks;
}

// The loader decodes a 262144-frame chunk in about 10 ms; chunks are spaced
// like that so that the probe watches the lock between them as well.
constexpr auto CHUNK_SPACING = std::chrono::milliseconds(10);

// Takes and releases `mu` every 50 us, like a render callback with very
// short buffers, and keeps the longest wait for it.
class LockProbe {
 public:
  explicit LockProbe(std::mutex& mu)
      : thread_([this, &mu] {
          while (!stop_.load()) {
            ++probes_;
            const auto t0 = Clock::now();
            { std::lock_guard lock(mu); }
            const auto waited = Clock::now() - t0;
            if (waited > longest_)
              longest_ = waited;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~LockProbe() { finish(); }
  // Waits until the probe is running, so that no append goes unwatched.
  void wait_started() const {
    while (probes_.load() < 2)
      std::this_thread::yield();
  }
  uint64_t probes() const { return probes_.load(); }
  double finish() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
    return std::chrono::duration<double, std::micro>(longest_).count();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> probes_{0};
  Clock::duration longest_{};
  std::thread thread_;
};

bool no_loader(Sender<AudioStatus>, std::string, uint64_t, DeckId, CancelFlag) {
  return true;
}

void BM_AppendTenMinutes(benchmark::State& state) {
  DeckParamsList params;
  for (auto& p : params)
    p = std::make_shared<DeckParams>();
  const DeckList decks = make_decks(params);
  auto [tx, rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  CommandContext ctx{decks, params, tx, &no_loader};
  double probe_us = 0, command_us = 0;
  uint64_t probes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto chunks = track_chunks();
    handle_cmd(ctx, cmd::Load{DeckId::A, "track"});  // frees the previous iteration's track
    const uint64_t generation = decks[0]->state.generation;
    state.ResumeTiming();
    LockProbe probe(decks[0]->mu);
    probe.wait_started();
    for (auto& c : chunks) {
      std::this_thread::sleep_for(CHUNK_SPACING);
      const auto t0 = Clock::now();
      handle_cmd(ctx, cmd::AppendSamples{DeckId::A, generation, std::move(c), 44100});
      command_us = std::max(command_us, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    probes += probe.probes();
    probe_us = std::max(probe_us, probe.finish());
  }
  state.counters["longest_wait_us"] = probe_us;
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["longest_command_us"] = command_us;  // an upper bound on the hold itself
}

void BM_AppendTenMinutesOneVector(benchmark::State& state) {
  std::mutex mu;
  double probe_us = 0, hold_us = 0;
  uint64_t probes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto chunks = track_chunks();
    std::vector<float> samples;
    state.ResumeTiming();
    LockProbe probe(mu);
    probe.wait_started();
    for (auto& c : chunks) {
      std::this_thread::sleep_for(CHUNK_SPACING);
      const auto t0 = Clock::now();
      {
        std::lock_guard lock(mu);
        samples.insert(samples.end(), c.begin(), c.end());
      }
      hold_us = std::max(hold_us, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    probes += probe.probes();
    probe_us = std::max(probe_us, probe.finish());
    state.PauseTiming();
    samples = {};
    state.ResumeTiming();
  }
  state.counters["longest_wait_us"] = probe_us;
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["longest_command_us"] = hold_us;
}

BENCHMARK(BM_AppendTenMinutes)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppendTenMinutesOneVector)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
