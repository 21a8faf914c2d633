// Research probe, not part of the build: where the beats of a deck come out
// when the stretcher bridge is primed at a beat and, told the beat grid,
// steers its hop grid onto every later one. 15 ms clicks (3 kHz once played)
// one beat apart, played through StretchBridge as the render callback drives
// it; prints each click's attack (where its band's level in a 1 ms window
// first reaches a tenth of the click's peak, less a stretched click's rise to
// it) against where the tempo puts it, in ms, one line per click.
//
//   g++ -O2 -std=c++20 -I../../src steered_clicks.cpp ../../build/dev/libtavrin_dsp.a \
//     $(pkg-config --cflags --libs rubberband) -o steered_clicks
//   steered_clicks TEMPO [BUFFER_FRAMES [BEAT_FRAMES]]
//   environment: SCALE=1.0884 (a 48 kHz track: read that many frames per
//                output frame at tempo 1, resampled back to its pitch),
//                LOCK=1 (pass the grid, so the bridge steers),
//                KICK=60 (a decaying 60 Hz tone under each click),
//                CHORD=1 (a held chord instead: prints its level wobble)
// Figures: bench/README.md, "Steered beats at 48 kHz and where the lock puts them".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dsp/deck_dsp.h"
#include "dsp/stretch_bridge.h"
#include "level_wobble.h"

using namespace tavrin;

namespace {

constexpr double RATE = 44100;

struct Clicks final : dsp::StretchBridge::Source {
  double period, length, hz, amp;
  double kick_hz = 0;  // a decaying low tone under each click, as in the whole-program tests
  int64_t first;
  bool chord = false;  // a held C major chord instead of the clicks
  float at(int64_t i) const {
    if (chord)
      return static_cast<float>(0.15 * (std::sin(2 * M_PI * 261.63 * i / RATE) + std::sin(2 * M_PI * 329.63 * i / RATE) +
                                        std::sin(2 * M_PI * 392.0 * i / RATE)));
    if (i < first)
      return 0;
    const double in = std::fmod(static_cast<double>(i - first), period);
    double x = 0;
    if (in < length)
      x = amp * std::sin(M_PI * in / length) * std::sin(2 * M_PI * hz * in / RATE);
    if (kick_hz > 0 && in < 0.15 * RATE)
      x += 0.4 * std::exp(-in / (RATE * 0.05)) * std::min(1.0, in / (RATE * 0.003)) *
           std::sin(2 * M_PI * kick_hz * in / RATE);
    return static_cast<float>(x);
  }
  void read(int64_t from, uint32_t count, float* l, float* r) const override {
    for (uint32_t i = 0; i < count; ++i)
      l[i] = r[i] = at(from + i);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const double tempo = std::atof(argv[1]);
  const uint32_t n = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1024;
  const double period = argc > 3 ? std::atof(argv[3]) : 17640.37;
  const double scale = std::getenv("SCALE") ? std::atof(std::getenv("SCALE")) : 1.0;
  constexpr double CLICK = 661, HZ = 3000;
  constexpr int64_t TARGET = 20000;
  Clicks b;
  b.period = period;
  b.length = CLICK;
  b.hz = HZ / scale;
  b.amp = 0.4;
  b.first = TARGET;
  if (const char* kick = std::getenv("KICK"))
    b.kick_hz = std::atof(kick) / scale;
  b.chord = std::getenv("CHORD") != nullptr;
  std::vector<uint64_t> beats;
  for (int k = 0; k < 400; ++k)
    beats.push_back(static_cast<uint64_t>(std::ceil(TARGET + k * period)));

  DeckDsp dsp(dsp::StretchEngine::Finer);
  auto st = dsp.make_spare_stretcher();
  st->set_pitch_scale(scale);
  const double ratio = 1.0 / (tempo * scale);
  int64_t read = TARGET + static_cast<int64_t>(st->prime_at(b, TARGET, ratio));
  const bool lock = std::getenv("LOCK");
  std::vector<float> il(16384), ir(16384), ol(n), orr(n), out;
  double carry = 0;
  while (out.size() < 40 * RATE) {
    const double exact = n * tempo * scale + carry;
    const auto in = static_cast<uint32_t>(exact);
    carry = exact - in;
    b.read(read, in, il.data(), ir.data());
    read += in;
    const dsp::StretchBridge::Beats grid{ratio, beats.data(), beats.size(), static_cast<uint64_t>(read - in)};
    st->process(il.data(), ir.data(), in, ol.data(), orr.data(), n, lock ? &grid : nullptr);
    out.insert(out.end(), ol.begin(), ol.end());
  }

  if (b.chord) {
    // The chord's level wobble past the first 2 s.
    std::printf("wobble %.4f\n", level_wobble(out, static_cast<size_t>(2 * RATE), out.size(), RATE));
    return 0;
  }
  const size_t len = static_cast<size_t>(RATE / 1000), N = out.size();
  std::vector<double> re(N + 1), im(N + 1), level(N);
  for (size_t i = 0; i < N; ++i) {
    const double ph = 2 * M_PI * HZ * static_cast<double>(i) / RATE;
    re[i + 1] = re[i] + out[i] * std::cos(ph);
    im[i + 1] = im[i] + out[i] * std::sin(ph);
  }
  for (size_t i = len; i <= N; ++i)
    level[i - len / 2 - 1] = std::hypot(re[i] - re[i - len], im[i] - im[i - len]);
  const double rise = std::asin(0.1) / M_PI * CLICK / (tempo * scale);
  int k = 0;
  for (double at = 0; at + RATE / 4 < N; at += period / (tempo * scale), ++k) {
    const auto from = static_cast<size_t>(std::max(0.0, at - RATE * 0.05));
    const auto to = static_cast<size_t>(at + RATE * 0.05);
    double peak = 0;
    for (size_t i = from; i < to; ++i)
      peak = std::max(peak, level[i]);
    size_t i = from;
    while (i < to && level[i] < 0.1 * peak)
      ++i;
    std::printf("%d %.3f\n", k, (static_cast<double>(i) - rise - at) / RATE * 1000);
  }
}
