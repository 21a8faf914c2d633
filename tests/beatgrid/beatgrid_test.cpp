#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"
#include "beatgrid/signals.h"

namespace beatgrid {
namespace {

using namespace beatgrid::testing;

std::vector<float> noise(std::size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

TEST(BeatGridInput, ShortInputGivesNoGrid) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048}}) {
    std::vector<float> samples = noise(n, 3, 0.5f);
    BeatGrid g = detect_beat_grid(samples, 44100);
    EXPECT_TRUE(g.beats.empty()) << n;
    EXPECT_EQ(g.bpm, 0.0) << n;
  }
  EXPECT_EQ(detail::frame_count(2047), 0u);
  EXPECT_EQ(detail::frame_count(2048), 1u);
  EXPECT_EQ(detail::frame_count(2048 + 511), 1u);
  EXPECT_EQ(detail::frame_count(2048 + 512), 2u);
  // One frame is its own median and never exceeds its threshold.
  std::vector<float> one{5.0f};
  EXPECT_TRUE(detail::pick_onsets(one).empty());
}

TEST(BeatGridInput, SilenceToneAndNoiseGiveNoTempo) {
  const uint32_t rate = 44100;
  const std::size_t n = rate * 60;
  std::vector<float> silence(n, 0.0f);
  std::vector<float> tone(n);
  for (std::size_t i = 0; i < n; ++i)
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / rate);
  std::vector<float> hiss = noise(n, 11, 0.3f);
  for (auto* input : {&silence, &tone, &hiss}) {
    BeatGrid g = detect_beat_grid(*input, rate);
    EXPECT_EQ(g.bpm, 0.0);
    EXPECT_LE(g.beats.size(), 1u);
  }
  // The fallback on its own rejects them as well.
  for (auto* input : {&silence, &tone, &hiss}) {
    auto f = detail::analyse_frames(*input, rate, true);
    EXPECT_EQ(detail::track_fallback(f, rate).bpm, 0.0);
  }
}

TEST(BeatGridInput, BrokenInputDoesNotCrash) {
  Signal s = click_track(120, 44100, 20);
  std::vector<float> bad = s.samples;
  for (std::size_t i = 1000; i < bad.size(); i += 7919)
    bad[i] = std::numeric_limits<float>::quiet_NaN();
  bad[5] = std::numeric_limits<float>::infinity();
  BeatGrid g = detect_beat_grid(bad, 44100);
  EXPECT_TRUE(g.bpm == 0.0 || std::isfinite(g.bpm));
  // Sample rate 0: no tempo can be formed.
  BeatGrid z = detect_beat_grid(s.samples, 0);
  EXPECT_EQ(z.bpm, 0.0);
}

// A strength curve with a flat floor and spikes at chosen frames.
std::vector<float> floor_with(std::size_t n, std::initializer_list<std::pair<std::size_t, float>> spikes) {
  std::vector<float> s(n, 0.1f);
  for (auto [i, v] : spikes)
    s[i] = v;
  return s;
}

TEST(BeatGridPicking, GapSustainAndLastFrame) {
  // Floor 0.1: median 0.1, thr = 0.1 * 3.1000001 + 0.01 = 0.32.
  struct Case {
    const char* name;
    std::vector<float> s;
    std::vector<std::size_t> onsets;
  };
  std::vector<Case> cases = {
      {"gap of 3 frames drops the second", floor_with(40, {{10, 5.0f}, {13, 5.0f}}), {10}},
      {"gap of 4 frames keeps both", floor_with(40, {{10, 5.0f}, {14, 5.0f}}), {10, 14}},
      {"weak spike without sustain", floor_with(40, {{20, 0.5f}}), {}},
      {"weak spike sustained by the next frame", floor_with(40, {{20, 0.5f}, {21, 0.3f}}), {20}},
      {"weak spike sustained two frames on", floor_with(40, {{20, 0.5f}, {22, 0.3f}}), {20}},
      {"strong spike needs no sustain", floor_with(40, {{20, 1.0f}}), {20}},
      {"weak spike in the last frame", floor_with(40, {{39, 0.5f}}), {39}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::pick_onsets(c.s), c.onsets) << c.name;
}

TEST(BeatGridPicking, ThresholdUsesTheExactFactor) {
  // A value equal to median * 3.1000001 + 0.01 is no onset; one float step
  // above it is.
  std::vector<float> s = floor_with(40, {{20, 1.0f}});
  float thr = 0.1f * std::bit_cast<float>(0x40466667u) + 0.01f;
  s[20] = thr;
  EXPECT_TRUE(detail::pick_onsets(s).empty());
  s[20] = std::nextafter(thr, 1.0f);
  s[21] = thr;  // sustain
  EXPECT_EQ(detail::pick_onsets(s), std::vector<std::size_t>{20});
}

TEST(BeatGridTempo, FoldingAndMedianInterval) {
  struct Case {
    double raw, folded;
  };
  for (auto c : std::vector<Case>{{90.66, 181.32},
                                  {198.8, 198.8},
                                  {250.0, 125.0},
                                  {170.0, 170.0},
                                  {60.0, 120.0},
                                  {320.0, 160.0},
                                  {100.0, 100.0},
                                  {0.0, 0.0}}) {
    EXPECT_NEAR(detail::fold_bpm(c.raw), c.folded, 1e-9) << c.raw;
  }
  // Onsets 43 frames apart at 44.1 kHz: 22016 samples, 120.18 BPM.
  std::vector<uint64_t> pos;
  for (int i = 0; i < 10; ++i)
    pos.push_back(static_cast<uint64_t>(i) * 43 * 512);
  EXPECT_NEAR(detail::median_interval_bpm(pos, 44100), 44100.0 * 60.0 / 22016.0, 1e-9);
  EXPECT_EQ(detail::median_interval_bpm(std::vector<uint64_t>{100}, 44100), 0.0);
}

TEST(BeatGridLayout, NegativePhaseStartsAtFirstNonNegativeBeat) {
  // A tracked phase of -2700 with period 10000: the grid starts at the
  // first non-negative position phase + j * P, 7300.
  std::vector<double> r = {300.0, 10300.0, 20300.0};
  auto beats = detail::lay_out_grid(r, -2700.0, 10000.0);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.front(), 7300u);
  for (std::size_t i = 1; i < beats.size(); ++i)
    EXPECT_EQ(beats[i] - beats[i - 1], 10000u);
  EXPECT_LE(static_cast<double>(beats.back()), r.back() + 5000.0);
  // A phase far above the first onset walks down by whole periods.
  auto down = detail::lay_out_grid(r, 40300.0, 10000.0);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down.front(), 300u);
}

TEST(BeatGridPhase, FrameWithNoContributionKeepsIntegerPosition) {
  std::vector<float> zeros(detail::BIN_COUNT, 0.0f), ones(detail::BIN_COUNT, 1.0f);
  detail::PhaseDeviationInfo info{7, 1.0f};
  float sum = detail::phase_deviation_frame(zeros, zeros, zeros, ones, info);
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(info.bin, 0u);
  EXPECT_EQ(detail::refine_onset(12, info), 12.0 * 512.0);
  // A recorded bin moves the onset by deviation / (bin * -2pi / 2048), at most 512.
  detail::PhaseDeviationInfo moved{4, 1.0f};
  EXPECT_NEAR(detail::refine_onset(12, moved), 12 * 512.0 + 1.0 / (4 * -2.0 * std::numbers::pi / 2048.0), 1e-3);
  detail::PhaseDeviationInfo clamped{1, -3.0f};
  EXPECT_EQ(detail::refine_onset(12, clamped), 12 * 512.0 + 512.0);
  EXPECT_EQ(detail::refine_onset(0, detail::PhaseDeviationInfo{1, 3.0f}), 0.0);
}

TEST(BeatGridPhase, EnvelopeUsesTheFloatFactor) {
  std::vector<float> rms = {1.0f, 3.0f, 2.0f};
  auto env = detail::energy_envelope(rms);
  EXPECT_EQ(env[0], 0.100000024f);
  EXPECT_EQ(env[1], env[0] * 0.9f + 2.0f * 0.100000024f);
  EXPECT_EQ(env[2], env[1] * 0.9f);
}

TEST(BeatGridPhase, FastAtan2StaysWithinItsBound) {
  double worst = 0.0;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  auto check = [&](float y, float x) {
    double err = std::fabs(static_cast<double>(detail::fast_atan2(y, x)) - std::atan2(static_cast<double>(y), x));
    worst = std::max(worst, err);
  };
  for (int i = 0; i < 1000000; ++i)
    check(d(rng), d(rng));
  for (int a = 0; a < 100000; ++a) {
    double t = 2.0 * std::numbers::pi * a / 100000.0;
    check(static_cast<float>(std::sin(t)), static_cast<float>(std::cos(t)));
  }
  for (float y : {0.0f, -0.0f, 1.0f, -1.0f})
    for (float x : {0.0f, 1.0f, -1.0f, 1e-30f, -1e30f})
      check(y, x);
  EXPECT_LE(worst, detail::FAST_ATAN2_MAX_ERROR_RAD);
  EXPECT_EQ(detail::fast_atan2(0.0f, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(detail::fast_atan2(0.0f, -1.0f), std::numbers::pi_v<float>);
}

// The wrap avoids a libm call per bin; it must give exactly what the plain
// floor formula gives, at whole turns, on both signs, far out and for NaN.
TEST(BeatGridPhase, WrapMatchesTheFloorFormula) {
  const float pi = std::numbers::pi_v<float>, tau = 2.0f * pi;
  auto reference = [&](float p, float q, float e) {
    float d = p - (q + e) + pi;
    return d - std::floor(d / tau) * tau - pi;
  };
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> phase(-pi, pi), advance(0.0f, 1024 * pi / 2);
  for (int i = 0; i < 200000; ++i) {
    float p = phase(rng), q = phase(rng), e = advance(rng);
    ASSERT_TRUE(same(detail::wrap_deviation(p, q, e), reference(p, q, e))) << p << " " << q << " " << e;
  }
  const float edges[][3] = {{0, 0, 0},    {pi, 0, 0},          {-pi, 0, 0},      {0, 0, tau},
                            {0, 0, -tau}, {-0.0f, 0.0f, 0.0f}, {1e9f, 0, 0},     {-1e9f, 0, 0},
                            {0, 0, 3e7f}, {0, 0, 2.6e7f},      {INFINITY, 0, 0}, {NAN, 0, 0}};
  for (const auto& c : edges)
    EXPECT_TRUE(same(detail::wrap_deviation(c[0], c[1], c[2]), reference(c[0], c[1], c[2])))
        << c[0] << " " << c[1] << " " << c[2];
}

TEST(BeatGridExtend, ContinuesWithTheSamePeriodAndPhase) {
  BeatGrid g;
  for (int i = 0; i < 100; ++i)
    g.beats.push_back(static_cast<uint64_t>(std::llround(1000.0 + i * 20671.875)));
  g.bpm = 128.0;
  const std::vector<uint64_t> before = g.beats;
  extend_beat_grid(g, 44100 * 180);
  ASSERT_GT(g.beats.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), g.beats.begin()));
  for (std::size_t i = 0; i < g.beats.size(); ++i)
    EXPECT_LE(std::fabs(static_cast<double>(g.beats[i]) - (1000.0 + i * 20671.875)), 1.0) << i;
  EXPECT_LT(g.beats.back(), 44100u * 180);
  EXPECT_GE(g.beats.back() + 20672, 44100u * 180);
  // A grid that already covers the track, and grids too small to have a
  // period, stay as they are.
  BeatGrid copy = g;
  extend_beat_grid(copy, 1000);
  EXPECT_EQ(copy.beats, g.beats);
  for (std::vector<uint64_t> small : {std::vector<uint64_t>{}, std::vector<uint64_t>{5000}}) {
    BeatGrid s{small, 120.0};
    extend_beat_grid(s, 44100 * 60);
    EXPECT_EQ(s.beats, small);
  }
}

// Three-minute click tracks: the detector sees the first minute, the grid is
// extended to the whole track and must stay on the clicks throughout.
TEST(BeatGridClicks, TempoAndGridHoldOverThreeMinutes) {
  for (uint32_t rate : {44100u, 48000u}) {
    for (double bpm : {120.0, 124.0, 126.0, 128.0, 140.0, 174.0}) {
      SCOPED_TRACE(::testing::Message() << bpm << " BPM at " << rate);
      Signal s = click_track(bpm, rate, 180);
      std::vector<float> window = first_minute(s);
      BeatGrid g = detect_beat_grid(window, rate);
      EXPECT_NEAR(g.bpm, detail::fold_bpm(bpm), 0.02);
      extend_beat_grid(g, s.samples.size());
      OffsetBand band = offset_band(g.beats, s, false);
      EXPECT_LE(band.width(), 0.005);
      EXPECT_GE(band.beats, s.beats.size() - 2);
      double period = rate * 60.0 / bpm;
      EXPECT_GT(static_cast<double>(g.beats.back()) + period, static_cast<double>(s.samples.size()));

      // The fallback tracker puts its grid at the same offset from the clicks.
      auto f = detail::analyse_frames(window, rate, true);
      BeatGrid fb = detail::track_fallback(f, rate);
      EXPECT_NEAR(fb.bpm, detail::fold_bpm(bpm), 0.02);
      OffsetBand fb_band = offset_band(fb.beats, s, false);
      EXPECT_LE(fb_band.width(), 0.005);
      EXPECT_NEAR(0.5 * (fb_band.lo + fb_band.hi), 0.5 * (band.lo + band.hi), 0.005);
    }
  }
}

// Share of the true beats (every other one, the better half, for a grid at
// half the tempo) that have a grid line within tolerance.
double beats_on_grid(const BeatGrid& g, const Signal& s, double tolerance_s) {
  if (g.beats.empty())
    return 0.0;
  const bool half = g.bpm < 0.75 * s.bpm;
  double best = 0.0;
  for (std::size_t phase = 0; phase < (half ? 2u : 1u); ++phase) {
    std::size_t hit = 0, count = 0;
    for (std::size_t i = phase; i < s.beats.size(); i += half ? 2 : 1) {
      double b = s.beats[i];
      auto it = std::lower_bound(g.beats.begin(), g.beats.end(), static_cast<uint64_t>(std::max(b, 0.0)));
      double d = 1e300;
      if (it != g.beats.end())
        d = std::fabs(static_cast<double>(*it) - b);
      if (it != g.beats.begin())
        d = std::min(d, std::fabs(static_cast<double>(*(it - 1)) - b));
      ++count;
      hit += d <= tolerance_s * s.sample_rate ? 1 : 0;
    }
    best = std::max(best, count ? static_cast<double>(hit) / static_cast<double>(count) : 0.0);
  }
  return best;
}

// Generated loops the threshold picker finds no onsets in (swing, a tempo
// that swings by 1 %, off-beat snares): the tempo (up to octaves) and a grid
// line within 15 ms of nine beats in ten, in all loops but one. A straight
// line cannot follow the swaying tempo, so where it lies decides how many
// beats it keeps: the kicks' sharp attacks must pin it, not the bass notes
// and snares between them.
TEST(BeatGridMusic, LoopsGetTempoAndGrid) {
  int good = 0, total = 0;
  for (int pattern = 0; pattern < 4; ++pattern) {
    for (double bpm : {90.0, 100.0, 112.0, 124.0, 128.0, 136.0, 150.0, 165.0, 175.0}) {
      LoopStyle style{pattern, (pattern == 1 || pattern == 2) ? 0.2 : 0.0, (pattern % 2) ? 0.01 : 0.0,
                      static_cast<uint32_t>(bpm * 10 + pattern)};
      uint32_t rate = total % 3 == 0 ? 48000 : 44100;
      Signal s = music_loop(bpm, rate, 60, style);
      BeatGrid g = detect_beat_grid(s.samples, rate);
      double on_grid = beats_on_grid(g, s, 0.015);
      bool ok = tempo_matches(g.bpm, bpm, 0.01) && on_grid >= 0.9;
      if (!ok) {
        std::printf("loop pattern %d at %.0f BPM (%u Hz): got %.3f BPM, %.0f %% of beats within 15 ms\n", pattern, bpm,
                    rate, g.bpm, on_grid * 100.0);
      }
      good += ok ? 1 : 0;
      ++total;
    }
  }
  std::printf("loops scored: %d of %d\n", good, total);
  EXPECT_GE(good + 1, total);
}

TEST(BeatGridThreads, ConcurrentCallsAgree) {
  Signal s = click_track(128, 44100, 20);
  BeatGrid reference = detect_beat_grid(s.samples, 44100);
  std::vector<BeatGrid> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] { r = detect_beat_grid(s.samples, 44100); });
  for (auto& t : threads)
    t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.beats, reference.beats);
    EXPECT_EQ(r.bpm, reference.bpm);
  }
}

}  // namespace
}  // namespace beatgrid
