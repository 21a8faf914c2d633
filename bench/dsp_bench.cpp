// Render cost of the deck chain: four decks through DeckDsp as a fraction of
// one core, against a plain copy of the same frames, for both stretcher
// engines; plus the click-track transient figures that chose the engine.
//
// Figures are printed before the benchmarks run (see bench/README.md).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/deck_dsp.h"
#include "dsp/stretch_bridge.h"

namespace {

using tavrin::DeckDsp;
using tavrin::DeckParams;
using tavrin::dsp::StretchEngine;

constexpr uint32_t RATE_HZ = 44100;
constexpr std::array<float, 4> TEMPOS = {0.8f, 1.0f, 1.25f, 1.06f};
constexpr std::array<float, 4> PITCHES = {0.0f, 3.0f, -2.0f, 1.0f};

// Ten seconds of a busy stereo signal: chords, a kick every half second and
// some noise, so the stretcher has tones and transients to work on.
std::vector<float> make_track() {
  const size_t frames = RATE_HZ * 10;
  std::vector<float> t(frames * 2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (size_t i = 0; i < frames; ++i) {
    const double s = static_cast<double>(i) / RATE_HZ;
    const double beat = std::fmod(s, 0.5);
    const double kick = std::exp(-beat * 30.0) * std::sin(2 * M_PI * 55.0 * beat * (1.0 + 2.0 * std::exp(-beat * 40)));
    const double chord =
        0.1 * (std::sin(2 * M_PI * 220.0 * s) + std::sin(2 * M_PI * 277.2 * s) + std::sin(2 * M_PI * 329.6 * s));
    t[2 * i] = static_cast<float>(0.5 * kick + chord + 0.02 * noise(rng));
    t[2 * i + 1] = static_cast<float>(0.5 * kick + 0.9 * chord + 0.02 * noise(rng));
  }
  return t;
}

// CPU time of this thread: the machine is shared, so wall time also counts
// whatever else ran meanwhile.
double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Deck {
  std::unique_ptr<DeckDsp> dsp;
  DeckParams params;
  size_t position = 0;
  // With a grid: frames fed so far, which the grid counts in.
  const std::vector<uint64_t>* beats = nullptr;
  uint64_t fed = 0;
  uint32_t track_rate_hz = RATE_HZ;  // the track is read as if it had this rate
};

// What the render callback does per deck and buffer, minus the locking.
void render(Deck& d, const std::vector<float>& track, uint32_t n, float* out) {
  const uint32_t in_len = d.dsp->begin_buffer(d.params, n, d.track_rate_hz);
  DeckDsp::BeatGrid grid;
  if (d.beats)
    grid = {d.beats->data(), d.beats->size(), d.fed};
  d.fed += in_len;
  const size_t frames = track.size() / 2;
  float* l = d.dsp->input_left();
  float* r = d.dsp->input_right();
  for (uint32_t i = 0; i < in_len; ++i) {
    const size_t p = (d.position + i) % frames;
    l[i] = track[2 * p];
    r[i] = track[2 * p + 1];
  }
  d.position = (d.position + in_len) % frames;
  d.dsp->process(in_len, n, out, grid);
}

// The reference: the same reads and writes with nothing in between.
void copy(Deck& d,
          const std::vector<float>& track,
          uint32_t n,
          float* out,
          std::vector<float>& l,
          std::vector<float>& r) {
  const uint32_t in_len = static_cast<uint32_t>(std::lround(n * d.params.tempo.load()));
  const size_t frames = track.size() / 2;
  for (uint32_t i = 0; i < in_len; ++i) {
    const size_t p = (d.position + i) % frames;
    l[i] = track[2 * p];
    r[i] = track[2 * p + 1];
  }
  d.position = (d.position + in_len) % frames;
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = l[std::min(i, in_len - 1)];
    out[2 * i + 1] = r[std::min(i, in_len - 1)];
  }
  benchmark::ClobberMemory();
}

void setup_decks(std::array<Deck, 4>& decks, StretchEngine engine) {
  for (size_t i = 0; i < decks.size(); ++i) {
    decks[i].dsp = std::make_unique<DeckDsp>(engine);
    decks[i].params.tempo.store(TEMPOS[i]);
    decks[i].params.pitch.store(PITCHES[i]);
    decks[i].params.cutoff.store(i % 2 == 0 ? 0.4f : -0.3f);
    decks[i].params.reverb.store(0.3f);
    decks[i].position = i * RATE_HZ;
  }
}

const std::vector<float>& track() {
  static const std::vector<float> t = make_track();
  return t;
}

// Four decks, one buffer each per iteration, as on the real-time thread.
// Counters: core = mean CPU time of a cycle / buffer duration; p999_over_half
// = the 99.9th percentile of one cycle's CPU time against half the buffer's
// duration (wall_p999_ms shows the same in wall time, preemption included).
// The 48 kHz decks are slowed and steered too; the ones sped up a little
// run at tempos 1.03 to 1.12, the sped-up ones at 1.15 to 1.3 and the fast
// ones at 1.45 to 1.9, steered or not; the 96 kHz ones are the mixed set,
// where R3 stretches 2.18 times as many frames before it resamples.
enum class Decks {
  Mixed,
  Slowed,
  SlowedOnTheirBeats,
  SlowedOnTheirBeats48k,
  Mixed96k,
  ALittle,
  ALittleOnTheirBeats,
  SpedUp,
  SpedUpOnTheirBeats,
  Fast,
  FastOnTheirBeats
};

void BM_FourDecks(benchmark::State& state, StretchEngine engine, Decks kind) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::array<Deck, 4> decks;
  setup_decks(decks, engine);
  // Slowed decks at pitch scale 1, where a deck that knows its beats (one
  // every 0.4 s) steers its stretcher's hops onto them.
  static const std::vector<uint64_t> beats = [] {
    std::vector<uint64_t> b;
    for (uint64_t f = 0; f < 4'000'000'000; f += 17'640)
      b.push_back(f);
    return b;
  }();
  if (kind == Decks::Mixed96k) {
    for (Deck& d : decks)
      d.track_rate_hz = 96000;
  } else if (kind != Decks::Mixed) {
    const bool sped_up = kind == Decks::SpedUp || kind == Decks::SpedUpOnTheirBeats;
    const bool fast = kind == Decks::Fast || kind == Decks::FastOnTheirBeats;
    const bool little = kind == Decks::ALittle || kind == Decks::ALittleOnTheirBeats;
    constexpr std::array<float, 4> slowed = {0.5f, 0.6667f, 0.75f, 0.8f};
    constexpr std::array<float, 4> a_little = {1.15f, 1.2f, 1.25f, 1.3f};
    constexpr std::array<float, 4> far = {1.45f, 1.6f, 1.75f, 1.9f};
    constexpr std::array<float, 4> few_percent = {1.03f, 1.06f, 1.09f, 1.12f};
    for (size_t i = 0; i < decks.size(); ++i) {
      decks[i].params.tempo.store(little ? few_percent[i] : sped_up ? a_little[i] : fast ? far[i] : slowed[i]);
      decks[i].params.pitch.store(0.0f);
      if (kind != Decks::Slowed && kind != Decks::ALittle && kind != Decks::SpedUp && kind != Decks::Fast)
        decks[i].beats = &beats;
      if (kind == Decks::SlowedOnTheirBeats48k)
        decks[i].track_rate_hz = 48000;
    }
  }
  std::vector<float> out(2 * n);
  std::vector<double> cycle_s, wall_s;
  cycle_s.reserve(1 << 20);
  wall_s.reserve(1 << 20);
  for (auto _ : state) {
    const auto w0 = std::chrono::steady_clock::now();
    const double t0 = thread_cpu_s();
    for (Deck& d : decks)
      render(d, track(), n, out.data());
    cycle_s.push_back(thread_cpu_s() - t0);
    wall_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    benchmark::DoNotOptimize(out.data());
  }
  const double buffer_s = static_cast<double>(n) / RATE_HZ;
  double sum = 0;
  for (double c : cycle_s)
    sum += c;
  std::sort(cycle_s.begin(), cycle_s.end());
  const double p999 = cycle_s[std::min(cycle_s.size() - 1, static_cast<size_t>(cycle_s.size() * 0.999))];
  state.counters["core"] = sum / static_cast<double>(cycle_s.size()) / buffer_s;
  state.counters["p999_ms"] = p999 * 1e3;
  state.counters["p999_over_half"] = p999 / (buffer_s / 2);
  std::sort(wall_s.begin(), wall_s.end());
  state.counters["wall_p999_ms"] =
      wall_s[std::min(wall_s.size() - 1, static_cast<size_t>(wall_s.size() * 0.999))] * 1e3;
  uint64_t underruns = 0;
  for (Deck& d : decks)
    underruns += d.dsp->stretcher_underrun_frames();
  state.counters["underrun_frames"] = static_cast<double>(underruns);
}

void BM_FourDecksCopy(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::array<Deck, 4> decks;
  for (size_t i = 0; i < decks.size(); ++i)
    decks[i].params.tempo.store(TEMPOS[i]);
  std::vector<float> out(2 * n), l(4 * n), r(4 * n);
  double total_s = 0;
  size_t cycles = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_s();
    for (Deck& d : decks)
      copy(d, track(), n, out.data(), l, r);
    total_s += thread_cpu_s() - t0;
    ++cycles;
  }
  state.counters["core"] = total_s / static_cast<double>(cycles) / (static_cast<double>(n) / RATE_HZ);
}

// The track as a priming source (frames outside it are silence).
class TrackSource final : public tavrin::dsp::StretchBridge::Source {
 public:
  void read(int64_t from, uint32_t count, float* left, float* right) const override {
    const auto& t = track();
    const auto frames = static_cast<int64_t>(t.size() / 2);
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t p = from + i;
      const bool in = p >= 0 && p < frames;
      left[i] = in ? t[2 * p] : 0.0f;
      right[i] = in ? t[2 * p + 1] : 0.0f;
    }
  }
};

// The cost of one primed start, paid on the command thread (off the
// real-time thread) before a jump: the spare stretcher restarted and fed the
// audio before and after the target. Counter: prime_ms (CPU time).
void BM_PrimeStart(benchmark::State& state, StretchEngine engine) {
  const float tempo = static_cast<float>(state.range(0)) / 100.0f;
  DeckDsp dsp(engine);
  auto spare = dsp.make_spare_stretcher();
  DeckParams params;
  params.tempo.store(tempo);
  const TrackSource source;
  uint64_t target = 0;
  double total_s = 0;
  size_t runs = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_s();
    benchmark::DoNotOptimize(DeckDsp::prime_stretcher(*spare, source, target, params, RATE_HZ));
    total_s += thread_cpu_s() - t0;
    ++runs;
    target = (target + 12345) % (RATE_HZ * 9);
  }
  state.counters["prime_ms"] = total_s / static_cast<double>(runs) * 1e3;
}

// Four decks as in BM_FourDecks, but every 16th cycle all four jump at once:
// their spares were primed beforehand (as the command thread does, outside
// the timing), and the cycle swaps them in and renders from the new place.
void BM_FourDecksJumpTogether(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::array<Deck, 4> decks;
  setup_decks(decks, StretchEngine::Finer);
  std::array<std::unique_ptr<tavrin::dsp::StretchBridge>, 4> spares;
  std::array<uint64_t, 4> primed_frames{};
  const TrackSource source;
  uint64_t target = RATE_HZ;
  auto prime_all = [&] {
    for (size_t i = 0; i < decks.size(); ++i) {
      if (!spares[i])
        spares[i] = decks[i].dsp->make_spare_stretcher();
      primed_frames[i] = DeckDsp::prime_stretcher(*spares[i], source, target, decks[i].params, RATE_HZ);
    }
  };
  prime_all();
  std::vector<float> out(2 * n);
  std::vector<double> jump_s;
  uint64_t cycle = 0;
  for (auto _ : state) {
    const bool jump = ++cycle % 16 == 0;
    const double t0 = thread_cpu_s();
    for (size_t i = 0; i < decks.size(); ++i) {
      if (jump) {
        decks[i].dsp->swap_stretcher(spares[i]);
        decks[i].position = target + primed_frames[i];
      }
      render(decks[i], track(), n, out.data());
    }
    const double took = thread_cpu_s() - t0;
    if (jump) {
      jump_s.push_back(took);
      state.PauseTiming();
      target = (target + 54321) % (RATE_HZ * 8);
      prime_all();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(out.data());
  }
  std::sort(jump_s.begin(), jump_s.end());
  const double buffer_s = static_cast<double>(n) / RATE_HZ;
  if (!jump_s.empty()) {
    const double p999 = jump_s[std::min(jump_s.size() - 1, static_cast<size_t>(jump_s.size() * 0.999))];
    state.counters["jump_cycle_p999_ms"] = p999 * 1e3;
    state.counters["jump_p999_over_half"] = p999 / (buffer_s / 2);
    state.counters["jump_cycles"] = static_cast<double>(jump_s.size());
  }
}

BENCHMARK_CAPTURE(BM_PrimeStart, r2_faster, StretchEngine::Faster)
    ->Arg(67)
    ->Arg(100)
    ->Arg(130)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrimeStart, r3_finer_short, StretchEngine::Finer)
    ->Arg(67)
    ->Arg(100)
    ->Arg(130)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourDecksJumpTogether)->Arg(1024)->Arg(256)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The four-deck sets, each at 1024- and 256-frame buffers.
struct FourDecksSet {
  const char* name;
  StretchEngine engine;
  Decks kind;
};
constexpr FourDecksSet FOUR_DECKS_SETS[] = {
    {"r2_faster", StretchEngine::Faster, Decks::Mixed},
    {"r3_finer_short", StretchEngine::Finer, Decks::Mixed},
    {"r3_slowed", StretchEngine::Finer, Decks::Slowed},
    {"r3_slowed_on_their_beats", StretchEngine::Finer, Decks::SlowedOnTheirBeats},
    {"r3_slowed_on_their_beats_48k", StretchEngine::Finer, Decks::SlowedOnTheirBeats48k},
    {"r3_a_little", StretchEngine::Finer, Decks::ALittle},
    {"r3_a_little_on_their_beats", StretchEngine::Finer, Decks::ALittleOnTheirBeats},
    {"r3_sped_up", StretchEngine::Finer, Decks::SpedUp},
    {"r3_sped_up_on_their_beats", StretchEngine::Finer, Decks::SpedUpOnTheirBeats},
    {"r3_fast", StretchEngine::Finer, Decks::Fast},
    {"r3_fast_on_their_beats", StretchEngine::Finer, Decks::FastOnTheirBeats},
    {"r3_mixed_96k", StretchEngine::Finer, Decks::Mixed96k},
};
void register_four_decks() {
  for (const FourDecksSet& set : FOUR_DECKS_SETS)
    benchmark::RegisterBenchmark((std::string("BM_FourDecks/") + set.name).c_str(), BM_FourDecks, set.engine, set.kind)
        ->Arg(1024)
        ->Arg(256)
        ->MinTime(3.0)
        ->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_FourDecksCopy)->Arg(1024)->Arg(256)->Unit(benchmark::kMicrosecond);

// ---- transient quality on a click track --------------------------------

struct ClickFigures {
  double sharpness;  // energy within +-2 ms of each click's peak / energy within +-100 ms
  double pre_echo;   // energy 100..2 ms before the peak / energy within +-100 ms
};

// Single-sample clicks every 0.5 s (the hardest transient there is), played
// at `tempo` and `pitch`; each click's energy is measured around its peak in
// the output. An ideal stretcher keeps sharpness at 1 and pre-echo at 0.
ClickFigures click_figures(StretchEngine engine, float tempo, float pitch) {
  DeckDsp dsp(engine);
  DeckParams params;
  params.tempo.store(tempo);
  params.pitch.store(pitch);
  const uint32_t n = 512;
  const size_t period = RATE_HZ / 2;
  const size_t clicks = 40;
  std::vector<float> out(2 * n), mono;
  size_t pos = 0;
  while (pos < period * clicks) {
    const uint32_t in_len = dsp.begin_buffer(params, n, RATE_HZ);
    for (uint32_t i = 0; i < in_len; ++i) {
      const float v = ((pos + i) % period == period / 2) ? 1.0f : 0.0f;
      dsp.input_left()[i] = v;
      dsp.input_right()[i] = v;
    }
    pos += in_len;
    dsp.process(in_len, n, out.data());
    for (uint32_t i = 0; i < n; ++i)
      mono.push_back(out[2 * i]);
  }
  const size_t out_period = static_cast<size_t>(period / tempo);
  const size_t near = RATE_HZ * 2 / 1000, wide = RATE_HZ / 10;
  double sharp = 0, pre = 0;
  size_t counted = 0;
  for (size_t start = out_period * 2; start + out_period < mono.size(); start += out_period) {
    size_t peak = start;
    for (size_t i = start; i < start + out_period; ++i)
      if (std::fabs(mono[i]) > std::fabs(mono[peak]))
        peak = i;
    if (peak < wide || peak + wide >= mono.size())
      continue;
    double e_near = 0, e_wide = 0, e_pre = 0;
    for (size_t i = peak - wide; i < peak + wide; ++i) {
      const double e = static_cast<double>(mono[i]) * mono[i];
      e_wide += e;
      if (i + near >= peak && i < peak + near)
        e_near += e;
      if (i + near < peak)
        e_pre += e;
    }
    if (e_wide <= 0)
      continue;
    sharp += e_near / e_wide;
    pre += e_pre / e_wide;
    ++counted;
  }
  return {counted ? sharp / counted : 0.0, counted ? pre / counted : 0.0};
}

void print_click_figures() {
  fmt::print(
      "Click track (single-sample clicks every 0.5 s), energy within +-2 ms of the peak / +-100 ms "
      "(sharpness) and 100..2 ms before it (pre-echo):\n");
  const std::array<std::pair<float, float>, 4> cases = {{{1.0f, 0.0f}, {0.8f, 0.0f}, {1.25f, 0.0f}, {1.06f, 3.0f}}};
  for (auto engine : {StretchEngine::Faster, StretchEngine::Finer}) {
    for (auto [tempo, pitch] : cases) {
      const ClickFigures f = click_figures(engine, tempo, pitch);
      fmt::print("  {:<14} tempo {:.2f} pitch {:+.0f}: sharpness {:.3f}  pre-echo {:.3f}\n",
                 engine == StretchEngine::Faster ? "R2 faster" : "R3 finer/short", tempo, pitch, f.sharpness,
                 f.pre_echo);
    }
  }
  for (auto engine : {StretchEngine::Faster, StretchEngine::Finer}) {
    const auto t0 = std::chrono::steady_clock::now();
    DeckDsp dsp(engine);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("  {:<14} build + pre-warm {:.0f} ms, latency {} frames ({:.1f} ms)\n",
               engine == StretchEngine::Faster ? "R2 faster" : "R3 finer/short", ms, dsp.stretcher_latency_frames(),
               dsp.stretcher_latency_frames() * 1000.0 / RATE_HZ);
  }
}

// ---- a held chord: how steady the stretched sound stays ------------------

struct ChordFigures {
  double level_spread;    // std / mean of the 20 ms RMS level
  double partial_spread;  // the same for each note's own level, averaged over the notes
  double residue;         // power outside the three notes / all power (smearing, phasiness)
};

constexpr std::array<double, 3> CHORD_HZ = {220.0, 277.18, 329.63};

float chord_at(size_t frame) {
  const double t = static_cast<double>(frame) / RATE_HZ;
  float v = 0.0f;
  for (double hz : CHORD_HZ)
    v += static_cast<float>(0.2 * std::sin(2 * M_PI * hz * t));
  return v;
}

// The figures of `mono` from its third second on, in 20 ms windows.
ChordFigures measure_chord(const std::vector<float>& mono) {
  const auto& notes = CHORD_HZ;
  const size_t win = RATE_HZ / 50;
  std::vector<double> level;
  std::array<std::vector<double>, 3> partial;
  double residue = 0, total = 0;
  for (size_t from = RATE_HZ * 3; from + win <= mono.size(); from += win) {
    double power = 0;
    for (size_t i = from; i < from + win; ++i)
      power += static_cast<double>(mono[i]) * mono[i];
    power /= static_cast<double>(win);
    level.push_back(std::sqrt(power));
    double in_notes = 0;
    for (size_t k = 0; k < notes.size(); ++k) {
      // The note's amplitude in this window (Goertzel).
      const double coeff = 2 * std::cos(2 * M_PI * notes[k] / RATE_HZ);
      double s1 = 0, s2 = 0;
      for (size_t i = from; i < from + win; ++i) {
        const double s0 = mono[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double amp = 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / static_cast<double>(win);
      partial[k].push_back(amp);
      in_notes += amp * amp / 2;
    }
    residue += std::max(0.0, power - in_notes);
    total += power;
  }
  auto spread = [](const std::vector<double>& v) {
    double mean = 0, sq = 0;
    for (double x : v)
      mean += x;
    mean /= static_cast<double>(v.size());
    for (double x : v)
      sq += (x - mean) * (x - mean);
    return std::sqrt(sq / static_cast<double>(v.size())) / mean;
  };
  double partials = 0;
  for (const auto& p : partial)
    partials += spread(p);
  return {spread(level), partials / 3, total > 0 ? residue / total : 0.0};
}

// An A major triad held for eight seconds, played at `tempo`. Measured
// against the input chord in the same windows (its notes beat against each
// other, so its level spread is not 0): what is above it, the stretcher added.
ChordFigures chord_figures(StretchEngine engine, float tempo) {
  DeckDsp dsp(engine);
  DeckParams params;
  params.tempo.store(tempo);
  params.volume.store(1.0f);
  const uint32_t n = 512;
  std::vector<float> out(2 * n), mono;
  size_t pos = 0;
  while (mono.size() < RATE_HZ * 8) {
    const uint32_t in_len = dsp.begin_buffer(params, n, RATE_HZ);
    for (uint32_t i = 0; i < in_len; ++i)
      dsp.input_left()[i] = dsp.input_right()[i] = chord_at(pos + i);
    pos += in_len;
    dsp.process(in_len, n, out.data());
    for (uint32_t i = 0; i < n; ++i)
      mono.push_back(out[2 * i]);
  }
  return measure_chord(mono);
}

void print_chord_figures() {
  fmt::print("Held A major chord, 20 ms windows: level spread (std/mean), note-level spread, power off the notes:\n");
  std::vector<float> input(RATE_HZ * 8);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = chord_at(i);
  const ChordFigures in = measure_chord(input);
  fmt::print("  {:<14}           : level {:.4f}  notes {:.4f}  off the notes {:.4f}\n", "input", in.level_spread,
             in.partial_spread, in.residue);
  for (auto engine : {StretchEngine::Faster, StretchEngine::Finer}) {
    for (float tempo : {0.8f, 1.25f}) {
      const ChordFigures f = chord_figures(engine, tempo);
      fmt::print("  {:<14} tempo {:.2f}: level {:.4f}  notes {:.4f}  off the notes {:.4f}\n",
                 engine == StretchEngine::Faster ? "R2 faster" : "R3 finer/short", tempo, f.level_spread,
                 f.partial_spread, f.residue);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_four_decks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // NO_FIGURES=1: the render benchmarks alone.
  if (!std::getenv("NO_FIGURES")) {
    print_click_figures();
    print_chord_figures();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
