// HopLock against the hop model it plans with: each hop's ratio r' gives an
// input hop of floor(aimed output / r') and that times r' of output. Driven
// as the bridge drives it, every beat must end a hop within the lock's
// tolerance of its lock point, with the output on the tempo's line there.
#include "dsp/hop_lock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavrin::dsp {
namespace {

TEST(HopLock, EveryBeatEndsAHopOnItsLockPointWithTheOutputOnTheLine) {
  // Slowed, and sped up (ratios under 1).
  for (const double r : {1.3, 1.5, 1.65, 1.72, 1.78, 2.0, 0.75, 0.8, 0.87}) {
    for (const int64_t start : {0, 97, 211}) {
      HopLock lock;
      const int h0 = HopLock::input_hop(r);
      const int64_t offset = HopLock::lock_offset(r);
      // A beat every 0.4 s of a 44.1 kHz track.
      constexpr double BEAT = 17640.37;
      int64_t fed = start, required = h0;
      double out = 0.0;
      // Output less r times the input fed once the next hop is in: held where it starts.
      const double line = out - r * static_cast<double>(fed + required);
      int locked = 0, beats = 0;
      for (int k = 1; k <= 30; ++k) {
        const int64_t lock_at = static_cast<int64_t>(std::ceil(start + k * BEAT)) + offset;
        int64_t nearest = fed + required;
        double lag_there = 0.0;
        while (fed + required <= lock_at + h0) {
          const int64_t after = fed + required;
          const double lag = line - (out - r * static_cast<double>(fed + required));
          const double want = lock.choose(r, lock_at - after, lag);
          fed = after;
          const int in = HopLock::input_hop(want);
          out += in * want;
          required = in;
          if (std::llabs(fed - lock_at) <= std::llabs(nearest - lock_at)) {
            nearest = fed;
            lag_there = line - (out - r * static_cast<double>(fed + required));
          }
        }
        ++beats;
        const double tolerance = r > 1.0 ? 6.0 / (r - 1.0) + 1.0 : HopLock::SPED_UP_TOLERANCE + 1.0;
        const bool on = std::fabs(static_cast<double>(nearest - lock_at)) <= tolerance && std::fabs(lag_there) <= 1.5;
        locked += on;
        EXPECT_TRUE(on || k == 1) << "ratio " << r << ", start " << start << ", beat " << k << ": hop ends "
                                  << nearest - lock_at << " frames from the lock, output " << -lag_there
                                  << " frames off the line";
      }
      EXPECT_GE(locked, beats - 1) << "ratio " << r;
    }
  }
}

TEST(HopLock, LeavesTheDeckAtItsOwnRatioFarFromABeatAndOnIt) {
  HopLock lock;
  const double r = 1.5;
  const int h0 = HopLock::input_hop(r);
  EXPECT_EQ(lock.choose(r, 100 * h0, 0.0), r);                         // the beat is beyond the plan's reach
  EXPECT_EQ(lock.choose(r, 2 * h0, 0.0), r);                           // the hops just before a beat
  EXPECT_EQ(lock.choose(r, (HopLock::HOPS_BEFORE + 6) * h0, 0.0), r);  // already on the grid
}

}  // namespace
}  // namespace tavrin::dsp
