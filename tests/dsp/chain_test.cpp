// The filter, reverb and volume stages of the deck chain, measured on what
// comes out of DeckDsp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/dsp_rig.h"

namespace tavrin::test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Level of a steady tone after the chain, relative to the same tone with the
// filters open, in dB.
double tone_gain_db(float cutoff, double hz) {
  auto level = [hz](float c) {
    DspRig rig;
    rig.params.cutoff.store(c);
    rig.sine(hz);
    rig.render_seconds(1.5);
    const size_t n = rig.left.size();
    return rms(rig.left, n / 2, n);
  };
  return db(level(cutoff) / level(0.0f));
}

// Second-order Butterworth magnitudes, the shape the cookbook filters follow.
double butterworth_lowpass_db(double hz, double corner_hz) {
  const double r = hz / corner_hz;
  return -10.0 * std::log10(1.0 + r * r * r * r);
}
double butterworth_highpass_db(double hz, double corner_hz) {
  return butterworth_lowpass_db(corner_hz, hz);
}

TEST(CutoffFilter, FullControlSettlesAtItsCorners) {
  struct Case {
    float cutoff;
    float lp_hz, hp_hz;
  };
  for (const Case c : {Case{1.0f, 20000.0f, 4000.0f}, Case{-1.0f, 120.0f, 20.0f}}) {
    DspRig rig;
    rig.params.cutoff.store(c.cutoff);
    rig.render_seconds(1.0);
    EXPECT_NEAR(rig.dsp.smoothed_cutoff(), c.cutoff, 1e-4) << c.cutoff;
    EXPECT_NEAR(rig.dsp.lp_hz(), c.lp_hz, 0.6) << c.cutoff;
    EXPECT_NEAR(rig.dsp.hp_hz(), c.hp_hz, 0.6) << c.cutoff;
  }
}

TEST(CutoffFilter, TonesAroundTheCornerAreAttenuatedAsAButterworth) {
  struct Case {
    float cutoff;
    double hz;
    double expected_db;
  };
  const Case cases[] = {
      {1.0f, 1000.0, butterworth_highpass_db(1000.0, 4000.0)},  // two octaves below: about -24 dB
      {1.0f, 2000.0, butterworth_highpass_db(2000.0, 4000.0)},  // one octave below: about -12 dB
      {1.0f, 12000.0, butterworth_highpass_db(12000.0, 4000.0)},
      {-1.0f, 480.0, butterworth_lowpass_db(480.0, 120.0)},  // two octaves above: about -24 dB
      {-1.0f, 60.0, butterworth_lowpass_db(60.0, 120.0)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(tone_gain_db(c.cutoff, c.hz), c.expected_db, 1.0) << c.cutoff << " at " << c.hz << " Hz";
  }
}

TEST(CutoffFilter, DeadBandAndNaNLeaveBothFiltersOpen) {
  struct Case {
    float cutoff;
    float lp_hz, hp_hz;
  };
  const Case cases[] = {
      {0.01f, 20000.0f, 20.0f},
      {-0.01f, 20000.0f, 20.0f},
      {NaN, 20000.0f, 20.0f},
      // Just outside the band the mapping starts at its ends.
      {0.05f, 20000.0f, static_cast<float>(20.0 * std::pow(200.0, 0.05))},
      {-0.05f, static_cast<float>(20000.0 * std::pow(0.006, 0.05)), 20.0f},
      // Beyond the range the control is clamped.
      {7.0f, 20000.0f, 4000.0f},
  };
  for (const Case& c : cases) {
    DspRig rig;
    rig.params.cutoff.store(c.cutoff);
    rig.render_seconds(1.0);
    EXPECT_NEAR(rig.dsp.lp_hz(), c.lp_hz, 0.6) << c.cutoff;
    EXPECT_NEAR(rig.dsp.hp_hz(), c.hp_hz, 0.6) << c.cutoff;
  }
}

TEST(CutoffFilter, SmoothingReaches63PercentAfter50Milliseconds) {
  // 50 ms = 2205 frames, in whatever buffer sizes the server asks for.
  const std::vector<std::vector<uint32_t>> splits = {{2205}, {441, 441, 441, 441, 441}, {1024, 1024, 157}};
  for (const auto& split : splits) {
    DspRig rig;
    rig.params.cutoff.store(1.0f);
    for (uint32_t n : split)
      rig.render(n);
    EXPECT_NEAR(rig.dsp.smoothed_cutoff(), 1.0 - std::exp(-1.0), 1e-3) << split.size() << " buffers";
  }
  // And on the way back, from wherever it stands.
  DspRig rig;
  rig.params.cutoff.store(-1.0f);
  rig.render_seconds(1.0);
  rig.params.cutoff.store(0.0f);
  for (int i = 0; i < 5; ++i)
    rig.render(441);
  EXPECT_NEAR(rig.dsp.smoothed_cutoff(), -std::exp(-1.0), 1e-3);
}

TEST(BassCut, WeightIsFullForThreeQuartersThenFadesOut) {
  struct Case {
    uint64_t remaining, total;
    float k;
  };
  const Case cases[] = {
      {10000, 10000, 1.0f}, {7500, 10000, 1.0f}, {2600, 10000, 1.0f}, {2500, 10000, 1.0f},
      {1250, 10000, 0.5f},  {100, 10000, 0.04f}, {0, 10000, 0.0f},    {5000, 0, 0.0f},
  };
  for (const Case& c : cases) {
    DspRig rig;
    rig.params.bass_kill_remaining.store(c.remaining);
    rig.params.bass_kill_total.store(c.total);
    rig.render(256);
    EXPECT_NEAR(rig.dsp.bass_kill(), c.k, 1e-6) << c.remaining << "/" << c.total;
  }
}

TEST(BassCut, HighPassFollowsTheCountdown) {
  // Counted down per buffer the way the render callback does.
  constexpr uint64_t TOTAL = 44100;
  constexpr uint32_t N = 441;
  for (const float cutoff : {0.0f, 1.0f}) {
    DspRig rig;
    rig.params.cutoff.store(cutoff);
    rig.render_seconds(1.0);  // let the cutoff settle
    const float control_hz = rig.dsp.hp_hz();
    rig.params.bass_kill_total.store(TOTAL);
    rig.params.bass_kill_remaining.store(TOTAL);
    for (uint64_t remaining = TOTAL; remaining > 0; remaining -= N) {
      rig.params.bass_kill_remaining.store(remaining);
      rig.render(N);
      const float r = static_cast<float>(remaining) / TOTAL;
      const float k = r > 0.25f ? 1.0f : 4.0f * r;
      // A cutoff already above 250 Hz is never pulled down by the cut.
      const float expected = std::max(250.0f, control_hz) * k + (1.0f - k) * control_hz;
      EXPECT_NEAR(rig.dsp.hp_hz(), expected, 0.6) << "cutoff " << cutoff << " remaining " << remaining;
    }
    rig.params.bass_kill_remaining.store(0);
    rig.render(N);
    EXPECT_NEAR(rig.dsp.hp_hz(), control_hz, 0.6);
  }
}

// Two chains fed the same source give the same stretched signal, so the mix
// and gain stages can be compared sample for sample.
struct Pair {
  DspRig a, b;
  void run(double seconds) {
    for (DspRig* r : {&a, &b})
      r->render_seconds(seconds);
  }
};

TEST(Volume, ScalesTheOutputAndIsClamped) {
  struct Case {
    float volume;
    float gain;  // expected against volume 1.0
  };
  const Case cases[] = {{0.8f, 0.8f}, {1.5f, 1.5f}, {2.0f, 1.5f}, {99.0f, 1.5f}, {-0.5f, 0.0f}, {NaN, 0.0f}};
  for (const Case& c : cases) {
    Pair p;
    for (DspRig* r : {&p.a, &p.b}) {
      r->sine(440.0, 0.3f);  // within full scale even at gain 1.5: the safety limiter stays out of it
      r->params.reverb.store(0.25f);
    }
    p.b.params.volume.store(c.volume);
    p.run(0.5);
    ASSERT_GT(rms(p.a.left, 0, p.a.left.size()), 0.05);
    for (size_t i = 0; i < p.a.left.size(); ++i) {
      ASSERT_NEAR(p.b.left[i], p.a.left[i] * c.gain, 1e-6) << c.volume << " frame " << i;
      ASSERT_NEAR(p.b.right[i], p.a.right[i] * c.gain, 1e-6) << c.volume << " frame " << i;
    }
  }
}

TEST(Reverb, ZeroIsDryOnlyAndOneIsWetOnly) {
  // A 50 ms tone burst, then silence.
  auto burst = [](DspRig& r, float reverb) {
    r.params.reverb.store(reverb);
    r.source = [](uint64_t i) {
      // Quiet enough that the wet tail's peaks stay within full scale (the
      // safety limiter would otherwise shape them).
      return i < 2205 ? 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100)) : 0.0f;
    };
    r.render_seconds(1.5);
  };
  DspRig dry, wet;
  burst(dry, 0.0f);
  burst(wet, 1.0f);
  const std::vector<float>& d = dry.left;
  size_t onset = 0;
  while (onset < d.size() && std::fabs(d[onset]) < 1e-3f)
    ++onset;
  ASSERT_LT(onset, d.size() / 2);

  // Dry: nothing left once the burst (and the stretcher's smear) has passed.
  EXPECT_LT(rms(d, onset + 44100 / 5, onset + 44100 / 2), 1e-4);
  // Wet: no direct sound (the shortest comb delays it by 1116 frames), then
  // a tail that is still ringing when the dry signal is long gone.
  EXPECT_LT(rms(wet.left, onset, onset + 1000), 1e-3 * rms(d, onset, onset + 1000));
  EXPECT_GT(rms(wet.left, onset + 44100 / 5, onset + 44100 / 2), 1e-3);

  // Half and half is exactly the average of the two.
  DspRig half;
  burst(half, 0.5f);
  for (size_t i = 0; i < half.left.size(); i += 7) {
    ASSERT_NEAR(half.left[i], 0.5f * (dry.left[i] + wet.left[i]), 1e-5) << i;
  }
}

TEST(Reverb, TailBuildsUpEvenAtZero) {
  // Raising the amount after the music has played fades in a tail that is
  // already there, instead of starting from silence.
  DspRig rig;
  rig.sine(440.0);
  rig.render_seconds(1.0);
  rig.source = [](uint64_t) { return 0.0f; };
  rig.params.reverb.store(1.0f);
  const size_t from = rig.left.size();
  rig.render(1024);
  EXPECT_GT(rms(rig.left, from, rig.left.size()), 0.01);
}

}  // namespace
}  // namespace tavrin::test
