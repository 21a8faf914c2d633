// Where the stretcher puts a sound in time: tone bursts played through a
// primed StretchBridge as the render callback drives it, each located in the
// output to a fraction of a millisecond and compared with where the tempo
// says it belongs (its source frame less the start, over the tempo).
//
// Two kinds of burst: a 15 ms click (sine-shaped, 3 kHz, with a 60 Hz kick
// under it, as in tests/e2e/sync_test.sh) and a 150 ms tone (slow enough that
// the stretcher treats it as steady sound). For each: the burst's
// power-weighted middle less its stretched half length, and for the click
// also its attack (where the band's level first reaches a tenth of the
// burst's peak, less where a stretched click would reach it). Mean and range
// over 40 seconds of output, in milliseconds; negative is early. Last,
// single-sample impulses located by their peak.
//
//   stretch_timing_bench [BUFFER_FRAMES] [r2|r3]   (default 1024, both engines)
//   environment: TEMPOS=0.5,0.8,...  the tempos to measure at
//                PITCH_SCALE=1.0884  the stretcher's pitch scale (a 48 kHz track)
//                CLICKS_ONLY=1       clicks alone (the placement tables' measure)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/deck_dsp.h"
#include "dsp/stretch_bridge.h"

namespace {

using tavrin::DeckDsp;
using tavrin::dsp::StretchBridge;
using tavrin::dsp::StretchEngine;

constexpr double RATE = 44100.0;

struct Bursts final : StretchBridge::Source {
  std::vector<float> x;
  std::vector<double> starts;
  void read(int64_t from, uint32_t count, float* left, float* right) const override {
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t p = from + i;
      left[i] = right[i] = (p >= 0 && p < static_cast<int64_t>(x.size())) ? x[static_cast<size_t>(p)] : 0.0f;
    }
  }
};

Bursts make_bursts(double seconds, double period_s, double burst_s, double hz, bool kick) {
  Bursts b;
  b.x.assign(static_cast<size_t>(seconds * RATE), 0.0f);
  const auto burst = static_cast<size_t>(burst_s * RATE);
  for (int k = 0;; ++k) {
    const auto s = static_cast<size_t>(std::llround((0.25 + k * period_s) * RATE));
    if (s + burst + RATE / 5 >= b.x.size())
      break;
    b.starts.push_back(static_cast<double>(s));
    for (size_t i = 0; i < burst; ++i)
      b.x[s + i] += static_cast<float>(0.4 * std::sin(M_PI * i / burst) * std::sin(2 * M_PI * hz * i / RATE));
    if (kick) {
      for (size_t i = 0; i < RATE * 0.15; ++i) {
        const double t = static_cast<double>(i);
        const double env = std::exp(-t / (RATE * 0.05)) * std::min(1.0, t / (RATE * 0.003));
        b.x[s + i] += static_cast<float>(0.4 * env * std::sin(2 * M_PI * 60.0 * i / RATE));
      }
    }
  }
  return b;
}

struct Range {
  double sum = 0, lo = 1e9, hi = -1e9;
  int n = 0;
  void add(double v) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    ++n;
  }
  void print() const { std::printf(" %+6.2f [%+6.2f %+6.2f]", n ? sum / n : 0.0, lo, hi); }
};

constexpr int64_t TARGET = 5000;

// Plays `b` at `tempo` from source frame TARGET through a primed stretcher,
// as the render callback drives it, until the whole source has come out.
std::vector<float> play(StretchEngine engine, const Bursts& b, double tempo, uint32_t n) {
  const DeckDsp chain(engine);
  auto stretcher = chain.make_spare_stretcher();
  if (const char* scale = std::getenv("PITCH_SCALE"))
    stretcher->set_pitch_scale(std::atof(scale));
  int64_t read = TARGET + static_cast<int64_t>(stretcher->prime_at(b, TARGET, 1.0 / tempo));
  std::vector<float> il(32768), ir(32768), l(n), r(n), out;
  double carry = 0;
  const double want = (static_cast<double>(b.x.size()) - TARGET) / tempo;
  while (out.size() < want) {
    const double exact = n * tempo + carry;
    const auto in_len = static_cast<uint32_t>(exact);
    carry = exact - in_len;
    b.read(read, in_len, il.data(), ir.data());
    read += in_len;
    stretcher->process(il.data(), ir.data(), in_len, l.data(), r.data(), n);
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

// Single-sample impulses (the sharpest transient, which R2 detects and
// resets its phases on): each one's output peak against where the tempo puts it.
void measure_impulses(StretchEngine engine, double tempo, uint32_t n, Range& peak) {
  Bursts b;
  b.x.assign(static_cast<size_t>(40.0 * tempo * RATE), 0.0f);
  for (double s = 0.25 * RATE; s + RATE / 5 < b.x.size(); s += 0.5 * tempo * RATE) {
    b.x[static_cast<size_t>(s)] = 1.0f;
    b.starts.push_back(static_cast<double>(static_cast<size_t>(s)));
  }
  const std::vector<float> out = play(engine, b, tempo, n);
  for (double s : b.starts) {
    const double ideal = (s - TARGET) / tempo;
    if (s < TARGET + RATE || ideal + 0.05 * RATE >= static_cast<double>(out.size()))
      continue;
    const auto from = static_cast<size_t>(ideal - 0.05 * RATE), to = static_cast<size_t>(ideal + 0.05 * RATE);
    size_t at = from;
    for (size_t i = from; i < to; ++i)
      if (std::fabs(out[i]) > std::fabs(out[at]))
        at = i;
    peak.add((static_cast<double>(at) - ideal) / RATE * 1000);
  }
}

// Plays `b` at `tempo`; returns the middle and attack offsets in ms.
void measure(StretchEngine engine,
             const Bursts& b,
             double tempo,
             double burst_s,
             double hz,
             uint32_t n,
             Range& middle,
             Range* attack) {
  const double target = TARGET;
  const std::vector<float> out = play(engine, b, tempo, n);
  // The band's level in a 1 ms window at every frame.
  const size_t len = static_cast<size_t>(RATE / 1000), N = out.size();
  std::vector<double> re(N + 1), im(N + 1), level(N);
  for (size_t i = 0; i < N; ++i) {
    const double ph = 2 * M_PI * hz * i / RATE;
    re[i + 1] = re[i] + out[i] * std::cos(ph);
    im[i + 1] = im[i] + out[i] * std::sin(ph);
  }
  for (size_t i = len; i <= N; ++i)
    level[i - len / 2 - 1] = std::hypot(re[i] - re[i - len], im[i] - im[i - len]);
  const double burst = burst_s * RATE;
  for (double s : b.starts) {
    if (s < target + RATE)  // the start itself is what the e2e test measures
      continue;
    const double ideal = (s - target) / tempo;
    const auto from = static_cast<size_t>(std::max(0.0, ideal - 0.2 * RATE));
    const size_t to = std::min(N, static_cast<size_t>(ideal + 0.05 * RATE + burst / tempo));
    if (to <= from + len)
      continue;
    double peak = 0, sum = 0, weighted = 0;
    for (size_t i = from; i < to; ++i)
      peak = std::max(peak, level[i]);
    for (size_t i = from; i < to; ++i) {
      if (level[i] < 0.2 * peak)
        continue;
      sum += level[i] * level[i];
      weighted += level[i] * level[i] * i;
    }
    middle.add((weighted / sum - burst / 2 / tempo - ideal) / RATE * 1000);
    if (attack) {
      size_t i = from;
      while (i < to && level[i] < 0.1 * peak)
        ++i;
      attack->add((i - (ideal + std::asin(0.1) / M_PI * burst / tempo)) / RATE * 1000);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1024;
  const std::string which = argc > 2 ? argv[2] : "";
  for (const StretchEngine engine : {StretchEngine::Faster, StretchEngine::Finer}) {
    const bool r2 = engine == StretchEngine::Faster;
    if (!which.empty() && which != (r2 ? "r2" : "r3"))
      continue;
    std::printf("%s, %u-frame buffers: offset against where the tempo puts each burst, ms, mean [range]\n",
                r2 ? "R2 (Faster)" : "R3 (Finer, short window)", n);
    std::printf(
        "tempo  click attack              click middle              150 ms tone middle        "
        "impulse peak\n");
    std::vector<double> tempos = {0.5, 0.667, 0.95, 1.3, 2.0};
    if (const char* list = std::getenv("TEMPOS")) {
      tempos.clear();
      for (char* end = nullptr;; list = end) {
        const double t = std::strtod(list, &end);
        if (end == list)
          break;
        tempos.push_back(t);
        if (*end == ',')
          ++end;
      }
    }
    // Resampled, the bursts come out at 3 kHz, where they are looked for.
    const char* scale = std::getenv("PITCH_SCALE");
    const double tone_hz = 3000.0 / (scale ? std::atof(scale) : 1.0);
    for (double tempo : tempos) {
      const double seconds = 40.0 * tempo;
      const Bursts clicks = make_bursts(seconds, 0.5 * tempo, 0.015, tone_hz, true);
      const Bursts tones = make_bursts(seconds, 0.5 * tempo, 0.15, tone_hz, false);
      Range click_attack, click_middle, tone_middle, impulse_peak;
      measure(engine, clicks, tempo, 0.015, 3000.0, n, click_middle, &click_attack);
      if (!std::getenv("CLICKS_ONLY")) {
        measure(engine, tones, tempo, 0.15, 3000.0, n, tone_middle, nullptr);
        measure_impulses(engine, tempo, n, impulse_peak);
      }
      std::printf("%5.3f ", tempo);
      click_attack.print();
      click_middle.print();
      tone_middle.print();
      impulse_peak.print();
      std::printf("\n");
    }
  }
  return 0;
}
