// The stretch stage: exact frame counts, pitch apart from tempo, true speed
// and pitch for tracks at other rates, and no drift in the input consumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "dsp/dsp_rig.h"
#include "dsp/stretch_bridge.h"

namespace tavrin::test {
namespace {

// The bridge's contract (exact counts, a full reserve, a latency that holds)
// is met with either engine of the stretcher.
class Stretch : public ::testing::TestWithParam<dsp::StretchEngine> {};
// What the deck's engine must also sound like: true pitch, steady level and
// steady timing. R2 misses these (its figures are in bench/README.md, DSP
// chain), so it runs them only where it is the engine under measurement.
class StretchSound : public ::testing::TestWithParam<dsp::StretchEngine> {};

TEST_P(StretchSound, ToneComesOutAtTheExpectedFrequency) {
  struct Case {
    uint32_t track_rate_hz;
    float tempo, pitch;
    double in_hz, out_hz;
  };
  const Case cases[] = {
      {44100, 1.0f, 0.0f, 1000.0, 1000.0},
      {44100, 1.0f, 12.0f, 1000.0, 2000.0},  // an octave up
      {44100, 1.25f, 0.0f, 1000.0, 1000.0},  // faster, same pitch
      {44100, 0.8f, -12.0f, 1000.0, 500.0},
      {44100, 2.0f, 7.0f, 440.0, 440.0 * std::exp2(7.0 / 12)},
      {48000, 1.0f, 0.0f, 1000.0, 1000.0},  // read one frame per output frame, it would be 918.75 Hz
      {48000, 1.06f, 3.0f, 1000.0, 1000.0 * std::exp2(3.0 / 12)},
      {192000, 2.0f, 0.0f, 1000.0, 1000.0},
      {22050, 0.5f, 0.0f, 1000.0, 1000.0},
  };
  for (const Case& c : cases) {
    DspRig rig(GetParam());
    rig.track_rate_hz = c.track_rate_hz;
    rig.params.tempo.store(c.tempo);
    rig.params.pitch.store(c.pitch);
    rig.sine(c.in_hz);
    rig.render_seconds(2.0, 1024);
    const size_t n = rig.left.size();
    const double hz = measure_hz(rig.left, n / 2, n);
    EXPECT_NEAR(hz, c.out_hz, c.out_hz * 0.002)
        << c.track_rate_hz << " Hz track, tempo " << c.tempo << ", pitch " << c.pitch;
    EXPECT_GT(rms(rig.left, n / 2, n), 0.25) << "level lost";
    EXPECT_EQ(rig.dsp.stretcher_underrun_frames(), 0u) << c.track_rate_hz << " Hz track, tempo " << c.tempo;
  }
}

TEST_P(Stretch, GivesExactlyNFramesPerCallAtAnySizeAndTempo) {
  DspRig rig(GetParam());
  rig.sine(300.0);
  constexpr float SENTINEL = 12345.0f;
  std::vector<float> out(2 * DeckDsp::MAX_BLOCK_FRAMES + 2);
  const uint32_t sizes[] = {1, 7, 64, 256, 441, 1024, 3000, 8192, 128};
  const float tempos[] = {1.0f, 0.5f, 2.0f, 1.25f, 0.952381f};
  uint64_t frames = 0;
  for (float tempo : tempos) {
    rig.params.tempo.store(tempo);
    for (uint32_t n : sizes) {
      for (int rep = 0; rep < 8; ++rep) {
        std::fill(out.begin(), out.end(), SENTINEL);
        const uint32_t in_len = rig.dsp.begin_buffer(rig.params, n, rig.track_rate_hz);
        for (uint32_t i = 0; i < in_len; ++i) {
          rig.dsp.input_left()[i] = rig.dsp.input_right()[i] = rig.source(rig.consumed_frames + i);
        }
        rig.consumed_frames += in_len;
        rig.dsp.process(in_len, n, out.data());
        for (uint32_t i = 0; i < 2 * n; ++i)
          ASSERT_NE(out[i], SENTINEL) << "frame " << i / 2 << " of " << n;
        ASSERT_EQ(out[2 * n], SENTINEL) << "wrote past " << n;
        frames += n;
      }
    }
  }
  // Every frame came from the stretcher: none had to be padded with silence.
  EXPECT_EQ(rig.dsp.stretcher_underrun_frames(), 0u) << "of " << frames;
}

TEST(StretchInput, ConsumedOverAMinuteHasNoDrift) {
  constexpr uint32_t N = 1024;
  constexpr float TEMPO = 0.952381f;  // 120 BPM played at 126 BPM's pace
  for (const uint32_t rate : {44100u, 48000u}) {
    DspRig rig;
    rig.track_rate_hz = rate;
    rig.params.tempo.store(TEMPO);
    const uint64_t buffers = 60ull * OUT_RATE_HZ / N;
    uint64_t consumed = 0;
    for (uint64_t b = 0; b < buffers; ++b)
      consumed += rig.dsp.begin_buffer(rig.params, N, rate);
    const double exact = static_cast<double>(buffers) * N * static_cast<double>(TEMPO) * rate / OUT_RATE_HZ;
    EXPECT_NEAR(static_cast<double>(consumed), exact, 1.0) << rate << " Hz track";
  }
}

TEST_P(Stretch, RunsForMinutesWithoutRunningDry) {
  // Steady tempo changes across the whole range, at the sizes servers use.
  DspRig rig(GetParam());
  rig.sine(500.0);
  const float tempos[] = {0.5f, 2.0f, 0.952381f, 1.25f, 0.8f, 1.5f, 0.51f, 1.99f};
  for (int round = 0; round < 3; ++round) {
    for (float tempo : tempos) {
      rig.params.tempo.store(tempo);
      rig.params.pitch.store(tempo > 1.0f ? 5.0f : -7.0f);
      rig.track_rate_hz = round == 1 ? 48000 : 44100;
      for (int b = 0; b < 100; ++b)
        rig.render(round == 2 ? 256 : 1024);
    }
  }
  EXPECT_EQ(rig.dsp.stretcher_underrun_frames(), 0u);
}

// Sine bursts of `length` frames at `hz`, one every `period` frames from
// frame `first` on, each under a half-sine envelope.
struct Bursts final : dsp::StretchBridge::Source {
  Bursts(double period_frames, double length_frames, double tone_hz, double peak, int64_t first_frame)
      : period(period_frames), length(length_frames), hz(tone_hz), amplitude(peak), first(first_frame) {}
  double period, length, hz, amplitude;
  int64_t first;
  float at(int64_t i) const {
    if (i < first)
      return 0.0f;
    const double in = std::fmod(static_cast<double>(i - first), period);
    if (in >= length)
      return 0.0f;
    return static_cast<float>(amplitude * std::sin(M_PI * in / length) * std::sin(2.0 * M_PI * hz * in / OUT_RATE_HZ));
  }
  void read(int64_t from, uint32_t count, float* left, float* right) const override {
    for (uint32_t i = 0; i < count; ++i)
      left[i] = right[i] = at(from + i);
  }
};

// Left channel of `seconds` of output from `stretcher` primed at `target` of
// `source` at `tempo`, driven in `n`-frame calls as the render callback drives it.
std::vector<float> play_primed(dsp::StretchBridge& stretcher,
                               const Bursts& source,
                               int64_t target,
                               double tempo,
                               uint32_t n,
                               double seconds,
                               const std::vector<uint64_t>* beats = nullptr,
                               double rate_scale = 1.0) {
  // A track at another rate than the output's reads rate_scale frames per
  // output frame at tempo 1 (the caller sets the pitch scale that puts it
  // back at its own pitch).
  const double ratio = 1.0 / (tempo * rate_scale);
  int64_t read = target + static_cast<int64_t>(stretcher.prime_at(source, target, ratio));
  std::vector<float> in_left(16384), in_right(16384), out_left(n), out_right(n), out;
  double carry = 0.0;
  while (out.size() < seconds * OUT_RATE_HZ) {
    const double exact = n * tempo * rate_scale + carry;
    const auto in_len = static_cast<uint32_t>(exact);
    carry = exact - in_len;
    source.read(read, in_len, in_left.data(), in_right.data());
    read += in_len;
    const dsp::StretchBridge::Beats grid{ratio, beats ? beats->data() : nullptr, beats ? beats->size() : 0,
                                         static_cast<uint64_t>(read - in_len)};
    stretcher.process(in_left.data(), in_right.data(), in_len, out_left.data(), out_right.data(), n,
                      beats ? &grid : nullptr);
    out.insert(out.end(), out_left.begin(), out_left.end());
  }
  return out;
}

// The level of the `hz` component of `out` in a 1 ms window at every frame.
std::vector<double> band_level(const std::vector<float>& out, double hz) {
  const size_t len = OUT_RATE_HZ / 1000, n = out.size();
  std::vector<double> re(n + 1, 0.0), im(n + 1, 0.0), level(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * M_PI * hz * static_cast<double>(i) / OUT_RATE_HZ;
    re[i + 1] = re[i] + out[i] * std::cos(ph);
    im[i + 1] = im[i] + out[i] * std::sin(ph);
  }
  for (size_t i = len; i <= n; ++i)
    level[i - len / 2 - 1] = std::hypot(re[i] - re[i - len], im[i] - im[i - len]);
  return level;
}

// Middle of the `hz` component of each burst in `out`, in output frames: the
// band's level, power-weighted over the frames above a fifth of the burst's
// peak, searching +-`reach` frames around each expected middle.
std::vector<double> burst_middles(const std::vector<float>& out,
                                  double hz,
                                  const std::vector<double>& expected,
                                  double reach) {
  const std::vector<double> level = band_level(out, hz);
  const size_t n = out.size();
  std::vector<double> middles;
  for (double e : expected) {
    const auto from = static_cast<size_t>(std::max(0.0, e - reach));
    const size_t to = std::min(n, static_cast<size_t>(e + reach));
    double peak = 0.0, sum = 0.0, weighted = 0.0;
    for (size_t i = from; i < to; ++i)
      peak = std::max(peak, level[i]);
    for (size_t i = from; i < to; ++i) {
      if (level[i] < 0.2 * peak)
        continue;
      sum += level[i] * level[i];
      weighted += level[i] * level[i] * static_cast<double>(i);
    }
    middles.push_back(sum > 0.0 ? weighted / sum : -1.0);
  }
  return middles;
}

TEST_P(StretchSound, PrimedDeckKeepsItsTimingForMinutes) {
  // Tone bursts every half second through a primed stretcher, driven as the
  // render callback drives it. Whatever fixed offset the stretcher puts on
  // them, each must come out where the tempo says, never wandering against
  // the clock: the reserve and the input the stretcher still waits for trade
  // frames at every hop, and holding either one alone lets the sound move by
  // several milliseconds over tens of seconds.
  constexpr double PERIOD = OUT_RATE_HZ / 2.0, BURST = OUT_RATE_HZ * 0.06, HZ = 2000.0;
  constexpr int64_t TARGET = 3000;
  const Bursts bursts(PERIOD, BURST, HZ, 0.5, 0);
  struct Case {
    double tempo;
    uint32_t n;
  };
  for (const Case c : {Case{0.667, 1024}, Case{0.95, 1024}, Case{1.3, 1024}, Case{0.95, 256}}) {
    DeckDsp dsp(GetParam());
    auto stretcher = dsp.make_spare_stretcher();
    const std::vector<float> out = play_primed(*stretcher, bursts, TARGET, c.tempo, c.n, 40.0);
    // Where each burst's middle belongs: its source frame less the target, at the tempo.
    std::vector<double> expected;
    for (double s = PERIOD * 4 + BURST / 2; (s - TARGET) / c.tempo < out.size() - OUT_RATE_HZ; s += PERIOD)
      expected.push_back((s - TARGET) / c.tempo);
    const std::vector<double> middles = burst_middles(out, HZ, expected, OUT_RATE_HZ * 0.03);
    std::vector<double> offsets;
    for (size_t i = 0; i < middles.size(); ++i)
      offsets.push_back(middles[i] - expected[i]);
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_NEAR(offsets[i], median, OUT_RATE_HZ * 0.002)
          << "tempo " << c.tempo << ", " << c.n << "-frame buffers: burst " << i << " at " << expected[i] / OUT_RATE_HZ
          << " s";
    }
    EXPECT_EQ(stretcher->underrun_frames(), 0u);
  }
}

// Attack of each click (where its band first reaches a tenth of the click's
// peak, less a stretched click's rise to it) against where the tempo puts it,
// in ms, for clicks `period` source frames apart from the start's target.
std::vector<double> click_offsets_ms(const std::vector<float>& out,
                                     double period,
                                     double click,
                                     double hz,
                                     double tempo) {
  const std::vector<double> level = band_level(out, hz);
  const double rise = std::asin(0.1) / M_PI * click / tempo;
  std::vector<double> offsets;
  for (double at = 0.0; at + OUT_RATE_HZ / 4 < out.size(); at += period / tempo) {
    const auto from = static_cast<size_t>(std::max(0.0, at - OUT_RATE_HZ * 0.05));
    const auto to = static_cast<size_t>(at + OUT_RATE_HZ * 0.05);
    double peak = 0.0;
    for (size_t i = from; i < to; ++i)
      peak = std::max(peak, level[i]);
    size_t i = from;
    while (i < to && level[i] < 0.1 * peak)
      ++i;
    offsets.push_back((static_cast<double>(i) - rise - at) / OUT_RATE_HZ * 1000.0);
  }
  return offsets;
}

TEST_P(StretchSound, PrimedStartPutsEveryClickWhereTheTempoSays) {
  // 15 ms clicks every half second through a primed stretcher: the click's
  // attack (where its band first reaches a tenth of the click's peak) must
  // come out within 2 ms of where the tempo puts it, for the first click,
  // which sits on the start's target, and for nearly all later ones, at
  // tempos across the deck's range and at the pitch scales of a 44.1 kHz
  // track, a 48 kHz one and a key change. The stretcher puts a click early
  // or late by where it falls on its hop grid, and resamples with a delay
  // of its own.
  constexpr double PERIOD = OUT_RATE_HZ / 2.0, CLICK = 661.0, HZ = 3000.0;
  constexpr int64_t TARGET = 20000;
  const Bursts clicks(PERIOD, CLICK, HZ, 0.4, TARGET);
  struct Case {
    double tempo, pitch_scale;
  };
  for (const Case c : {Case{0.667, 1.0}, Case{0.8, 1.0}, Case{1.3, 1.0}, Case{2.0, 1.0}, Case{0.8, 48000.0 / 44100},
                       Case{1.0, 48000.0 / 44100}, Case{1.3, 48000.0 / 44100}, Case{1.0, 0.9439}}) {
    DeckDsp dsp(GetParam());
    auto stretcher = dsp.make_spare_stretcher();
    stretcher->set_pitch_scale(c.pitch_scale);
    const std::vector<float> out = play_primed(*stretcher, clicks, TARGET, c.tempo, 1024, 20.0);
    const std::vector<double> offsets_ms = click_offsets_ms(out, PERIOD, CLICK, HZ, c.tempo);
    size_t within = 0;
    double worst = 0.0;
    for (double o : offsets_ms) {
      within += std::fabs(o) <= 2.0;
      worst = std::max(worst, std::fabs(o));
    }
    // Sped up, a few clicks still land up to 8 ms off (bench/README.md).
    const std::string name = "tempo " + std::to_string(c.tempo) + ", pitch scale " + std::to_string(c.pitch_scale);
    EXPECT_NEAR(offsets_ms.front(), 0.0, 2.0) << name << ": the first click";
    EXPECT_GE(static_cast<double>(within), 0.85 * static_cast<double>(offsets_ms.size()))
        << name << ": " << within << " of " << offsets_ms.size() << " within 2 ms, worst " << worst << " ms";
  }
}

// Slowed down, the stretcher puts a click early or late by up to half an
// input hop times the stretch (3.9 ms wide at tempo 0.667), by where it falls
// on its hop grid; sped up, by up to 11 ms here at tempo 1.2. Told where the
// beats are, it steers the grid so every click comes out where the first one
// does, and the start puts that one where the tempo says. The clicks are a
// beat of 0.4 s apart, which visits every place on the hop grid.
// Faster than tempo 1.35 the steered clicks spread more (over 2 ms here),
// so there each one is held to within `within_ms` of where the tempo puts it.
void expect_every_click_alike(dsp::StretchEngine engine,
                              std::initializer_list<double> tempos,
                              double period = 17640.37,
                              double within_ms = 0.0) {
  const double PERIOD = period;
  constexpr double CLICK = 661.0, HZ = 3000.0;
  constexpr int64_t TARGET = 20000;
  std::vector<uint64_t> beats;
  for (int k = 0; k < 200; ++k)
    beats.push_back(static_cast<uint64_t>(std::ceil(TARGET + k * PERIOD)));
  // A 48 kHz track is resampled as well as stretched; its clicks are 3 kHz
  // once played.
  for (const double rate_scale : {1.0, 48000.0 / 44100}) {
    const Bursts clicks(PERIOD, CLICK, HZ / rate_scale, 0.4, TARGET);
    for (const double tempo : tempos) {
      for (const uint32_t n : {256u, 1024u, 2048u}) {
        DeckDsp dsp(engine);
        auto stretcher = dsp.make_spare_stretcher();
        stretcher->set_pitch_scale(rate_scale);
        const std::vector<float> out = play_primed(*stretcher, clicks, TARGET, tempo, n, 30.0, &beats, rate_scale);
        const std::vector<double> offsets = click_offsets_ms(out, PERIOD, CLICK, HZ, tempo * rate_scale);
        const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
        const std::string name = std::to_string(static_cast<int>(std::lround(OUT_RATE_HZ * rate_scale))) +
                                 " Hz track, tempo " + std::to_string(tempo) + ", " + std::to_string(n) +
                                 "-frame buffers";
        if (within_ms > 0.0) {
          EXPECT_LE(std::max(-*lo, *hi), within_ms) << name << ": clicks from " << *lo << " to " << *hi << " ms";
        } else {
          EXPECT_NEAR(offsets.front(), 0.0, 0.5) << name << ": the first click";
          EXPECT_LT(*hi - *lo, 0.5) << name << ": clicks from " << *lo << " to " << *hi << " ms";
        }
        EXPECT_EQ(stretcher->underrun_frames(), 0u) << name;
      }
    }
  }
}

TEST_P(StretchSound, SlowedDeckThatKnowsItsBeatsPutsEveryOneAlike) {
  expect_every_click_alike(GetParam(), {0.5, 0.667, 0.75});
}

TEST_P(StretchSound, SpedUpDeckThatKnowsItsBeatsPutsEveryOneAlike) {
  expect_every_click_alike(GetParam(), {1.2, 1.3});
}

TEST_P(StretchSound, DeckSpedUpALittleThatKnowsItsBeatsPutsEveryOneWithinAMs) {
  // Sped up by a few percent, most clicks come out within a millisecond of
  // their time unsteered, but one now and then 2-7 ms off (a 113 BPM track).
  expect_every_click_alike(GetParam(), {1.035, 1.08, 1.12}, 44100.0 * 60.0 / 113.2, 1.0);
}

TEST_P(StretchSound, FastDeckThatKnowsItsBeatsPutsEveryOneWithinTwoMs) {
  // A 105 BPM track (slower ones show twice their tempo) under a 178.5 and
  // a 199.5 BPM master.
  expect_every_click_alike(GetParam(), {1.7, 1.9}, 25200.0, 2.0);
}

TEST_P(StretchSound, SteeredDeckReachesEveryBeatAtBeatLengthsThatLeaveLittleRoom) {
  // At these beat lengths the grid lands far from the lock, and the lag met
  // on the way once made the steering spend its hops on pairs that shift the
  // grid too little: a beat now and then came out unsteered, 2-7 ms off.
  expect_every_click_alike(GetParam(), {1.3, 1.35}, 44100.0 * 60.0 / 130.0, 2.0);
  expect_every_click_alike(GetParam(), {1.3}, 44100.0 * 60.0 / 136.0, 2.0);
}

TEST_P(Stretch, LatencyHoldsAfterTempoJumps) {
  // A jump up after a held slow tempo is where the reserve is shortest; back
  // at tempo 1 a click must come out where the reported latency says.
  DspRig rig(GetParam());
  rig.sine(700.0);
  rig.params.tempo.store(0.5f);
  rig.render_seconds(5.0, 1024);
  rig.params.tempo.store(0.8f);
  rig.render_seconds(1.0, 1024);
  EXPECT_EQ(rig.dsp.stretcher_underrun_frames(), 0u);
  rig.params.tempo.store(1.0f);
  rig.render_seconds(4.0, 1024);  // settle at tempo 1
  // The tone stops first, so nothing of it can outshine the click (R2's
  // stretched tone peaks above its input).
  rig.source = [](uint64_t) { return 0.0f; };
  rig.render_seconds(0.2, 1024);
  const uint64_t click_in = rig.consumed_frames + 100;
  rig.source = [click_in](uint64_t i) { return i == click_in ? 1.0f : 0.0f; };
  const size_t out_at = rig.left.size() + (click_in - rig.consumed_frames);  // tempo 1: one frame each
  rig.render_seconds(0.5, 256);
  size_t peak = out_at;
  for (size_t i = out_at; i < rig.left.size(); ++i)
    if (std::fabs(rig.left[i]) > std::fabs(rig.left[peak]))
      peak = i;
  EXPECT_NEAR(static_cast<double>(peak - out_at), rig.dsp.stretcher_latency_frames(), 450.0);
  EXPECT_EQ(rig.dsp.stretcher_underrun_frames(), 0u);
}

TEST_P(Stretch, ReportedLatencyIsWhereAClickComesOut) {
  DspRig rig(GetParam());
  rig.source = [](uint64_t i) { return i == 0 ? 1.0f : 0.0f; };
  for (int b = 0; b < 40; ++b)
    rig.render(256);
  size_t peak = 0;
  for (size_t i = 0; i < rig.left.size(); ++i)
    if (std::fabs(rig.left[i]) > std::fabs(rig.left[peak]))
      peak = i;
  EXPECT_NEAR(static_cast<double>(peak), rig.dsp.stretcher_latency_frames(), 64.0);
  EXPECT_LT(rig.dsp.stretcher_latency_frames(), 44100u / 10) << "over 100 ms";
}

TEST_P(StretchSound, ResetDropsWhatItHeldAndKeepsTheLatency) {
  // Mid-stream, stretched or shifted: after the reset nothing of the old
  // tone comes out, a click fed next comes out after about the usual
  // latency, and the reserve never runs dry.
  struct Case {
    float tempo, pitch;
  };
  for (const Case c : {Case{1.3f, 0.0f}, Case{0.5f, 0.0f}, Case{2.0f, 0.0f}, Case{1.0f, 7.0f}, Case{0.7f, -12.0f}}) {
    DspRig rig(GetParam());
    rig.sine(700.0);
    rig.params.tempo.store(c.tempo);
    rig.params.pitch.store(c.pitch);
    rig.render_seconds(1.0, 512);
    rig.params.tempo.store(1.0f);
    rig.dsp.reset();
    const size_t out_at = rig.left.size();
    const uint64_t click_in = rig.consumed_frames;
    rig.source = [click_in](uint64_t i) { return i == click_in ? 1.0f : 0.0f; };
    rig.render_seconds(0.5, 256);
    size_t peak = out_at;
    for (size_t i = out_at; i < rig.left.size(); ++i)
      if (std::fabs(rig.left[i]) > std::fabs(rig.left[peak]))
        peak = i;
    // The reported latency holds at pitch 0 (within a hop, as after any tempo
    // change); shifted, the stretcher's own delay is longer.
    if (c.pitch == 0.0f) {
      EXPECT_NEAR(static_cast<double>(peak - out_at), rig.dsp.stretcher_latency_frames(), 450.0) << c.tempo;
    }
    EXPECT_GT(std::fabs(rig.left[peak]), 0.05f) << c.tempo << " " << c.pitch;
    // Ahead of the click: none of the old tone, only the fading memory of
    // the 20 Hz high-pass.
    const double old_hz = 700.0 * std::exp2(c.pitch / 12.0);
    EXPECT_GT(tone_level(rig.left, out_at - 4096, out_at, old_hz), 0.3) << c.tempo;
    EXPECT_LT(tone_level(rig.left, out_at, peak - 1024, old_hz), 0.001) << c.tempo << " " << c.pitch;
    EXPECT_EQ(rig.dsp.stretcher_underrun_frames(), 0u);
  }
}

std::string name_of(const ::testing::TestParamInfo<dsp::StretchEngine>& info) {
  return engine_name(info.param);
}
INSTANTIATE_TEST_SUITE_P(Engines,
                         Stretch,
                         ::testing::Values(dsp::StretchEngine::Finer, dsp::StretchEngine::Faster),
                         name_of);
INSTANTIATE_TEST_SUITE_P(DeckEngine, StretchSound, ::testing::Values(dsp::StretchEngine::Finer), name_of);

}  // namespace
}  // namespace tavrin::test
