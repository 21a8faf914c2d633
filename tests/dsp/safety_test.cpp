// The deck's last-line protection: the safety limiter, and the stand-by
// stretcher that replaces one whose output turned non-finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/dsp_rig.h"
#include "dsp/safety.h"
#include "dsp/stretch_bridge.h"

namespace tavrin {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(SafetyLimiter, WithinFullScaleEverySampleIsUntouched) {
  dsp::SafetyLimiter lim(44100.0f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(2 * 44100);
  for (float& x : in)
    x = u(rng);
  in[100] = 1.0f;  // exactly full scale is still within it
  in[101] = -1.0f;
  std::vector<float> out = in;
  EXPECT_EQ(lim.process(out.data(), 44100), 0u);
  EXPECT_EQ(out, in);
}

TEST(SafetyLimiter, PeaksAreHeldAtTheCeilingAndTheGainComesBack) {
  dsp::SafetyLimiter lim(44100.0f);
  // 0.5 tone, one frame at 40 times full scale (what a damaged file gave),
  // then a burst at 4.0, then the tone again.
  const uint32_t n = 2 * 44100;
  std::vector<float> v(2 * n);
  for (uint32_t i = 0; i < n; ++i)
    v[2 * i] = v[2 * i + 1] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 441.0f * i / 44100.0f);
  v[2 * 1000] = 40.0f;
  for (uint32_t i = 5000; i < 5100; ++i)
    v[2 * i + 1] = -4.0f;
  const std::vector<float> in = v;
  lim.process(v.data(), n);
  float peak = 0.0f;
  for (float x : v)
    peak = std::max(peak, std::fabs(x));
  EXPECT_LE(peak, 1.0f);
  EXPECT_NEAR(v[2 * 1000], 1.0f, 1e-6) << "instant attack: the very first frame over is brought to the ceiling";
  EXPECT_NEAR(v[2 * 5000 + 1], -1.0f, 1e-6);
  // Short release: a second after the burst the tone is again exactly as it came.
  for (uint32_t i = 5100 + 44100; i < n; ++i)
    ASSERT_EQ(v[2 * i], in[2 * i]) << "frame " << i;
  EXPECT_EQ(lim.gain(), 1.0f);
}

TEST(SafetyLimiter, NonFiniteValuesLeaveAsZero) {
  dsp::SafetyLimiter lim(44100.0f);
  std::vector<float> v = {0.25f, NaN, INF, -0.5f, -INF, 0.75f};
  EXPECT_EQ(lim.process(v.data(), 3), 3u);
  EXPECT_EQ(v, (std::vector<float>{0.25f, 0.0f, 0.0f, -0.5f, 0.0f, 0.75f}));
}

bool finite(const std::vector<float>& v, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i) {
    if (!std::isfinite(v[i]))
      return false;
  }
  return true;
}

// What the command thread does after StretcherReset: collect the poisoned
// stretcher and hand over a freshly built stand-by.
void renew(DeckDsp& dsp) {
  std::unique_ptr<DeckDsp::Stretcher> old = dsp.take_retired_stretcher();
  EXPECT_TRUE(old) << "the poisoned stretcher waits to be collected";
  ASSERT_TRUE(dsp.wants_spare_stretcher());
  EXPECT_FALSE(dsp.give_spare_stretcher(dsp.build_spare_stretcher())) << "taken";
  EXPECT_FALSE(dsp.wants_spare_stretcher());
}

// A NaN and an infinity fed straight into the chain (past the loader's
// checks): nothing non-finite leaves the deck, the stretcher is replaced and
// counted, and the tone after it plays cleanly at its pitch, again and again.
TEST(StandByStretcher, APoisonedStretcherIsReplacedAndTheDeckPlaysOn) {
  test::DspRig rig;
  for (int event = 1; event <= 2; ++event) {
    SCOPED_TRACE(event);
    const uint64_t poison_at = rig.consumed_frames + 20000;
    rig.source = [poison_at](uint64_t i) {
      if (i == poison_at)
        return NaN;
      if (i == poison_at + 7)
        return INF;
      return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
    };
    const size_t from = rig.left.size();
    rig.render_seconds(1.0);
    EXPECT_TRUE(finite(rig.left, from) && finite(rig.right, from));
    EXPECT_EQ(rig.dsp.stretcher_resets(), static_cast<uint64_t>(event));
    EXPECT_TRUE(rig.dsp.stretcher_service_due());
    rig.dsp.mark_stretcher_service_requested();
    EXPECT_FALSE(rig.dsp.stretcher_service_due()) << "asked once per need";
    renew(rig.dsp);

    const size_t after = rig.left.size();
    rig.render_seconds(1.0);
    EXPECT_TRUE(finite(rig.left, after));
    const double level = test::rms(rig.left, after + 22050, rig.left.size());
    EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.05) << "the tone is back at its level";
    EXPECT_NEAR(test::measure_hz(rig.left, after + 22050, rig.left.size()), 440.0, 2.0);
  }
}

// Without a stand-by (a second fault before the command thread renewed it)
// the deck stays silent rather than pass on what the poisoned stretcher
// makes, and takes the stand-by as soon as it arrives.
TEST(StandByStretcher, WithoutAStandByTheDeckIsSilentUntilOneArrives) {
  test::DspRig rig;
  rig.source = [](uint64_t i) { return i == 3000 ? NaN : 0.5f; };
  rig.render_seconds(0.5);
  ASSERT_EQ(rig.dsp.stretcher_resets(), 1u);
  const uint64_t second = rig.consumed_frames + 1000;
  rig.source = [second](uint64_t i) {
    return i == second ? NaN : 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 44100.0));
  };
  size_t from = rig.left.size();
  rig.render_seconds(0.5);
  EXPECT_TRUE(finite(rig.left, from));
  const size_t silent_from = rig.left.size();
  rig.render_seconds(0.5);
  // Only the filters' and reverb's memory of the tone before it dies away.
  EXPECT_LT(test::rms(rig.left, silent_from, rig.left.size()), 1e-6) << "poisoned, no stand-by: silence";
  renew(rig.dsp);
  from = rig.left.size();
  rig.render_seconds(1.0);
  EXPECT_EQ(rig.dsp.stretcher_resets(), 2u);
  EXPECT_TRUE(finite(rig.left, from));
  EXPECT_GT(test::rms(rig.left, from + 22050, rig.left.size()), 0.3);
}

}  // namespace
}  // namespace tavrin
