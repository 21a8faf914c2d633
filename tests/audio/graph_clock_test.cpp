// The graph clock as one deck's stream sees it: cycles in order, cycles gone
// by without the deck, the same cycle asked for twice, and a new clock.
#include "audio/graph_clock.h"

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

struct Tick {
  uint32_t id;
  uint64_t position;  // in graph frames at 48 kHz
  uint64_t frames;    // expected, in 44.1 kHz output frames
  uint64_t missed;
  bool repeated;
};

spa_io_position at(uint32_t id, uint64_t position) {
  spa_io_position p{};
  p.clock.id = id;
  p.clock.position = position;
  p.clock.duration = 1024;
  p.clock.rate = SPA_FRACTION(1, 48000);
  return p;
}

TEST(GraphClock, FollowsCyclesMissesAndRepeats) {
  const Tick ticks[] = {
      {7, 0, 0, 0, false},
      {7, 1024, 941, 0, false},
      // Two cycles went by without this deck.
      {7, 4096, 3763, 1882, false},
      // A late trigger read this cycle's position; its buffer is this
      // cycle's. The real call for the cycle repeats it and renders nothing.
      {7, 4096, 3763, 0, true},
      {7, 5120, 4704, 0, false},
      // A repeat followed by missed cycles counts from the cycle it repeated.
      {7, 5120, 4704, 0, true},
      {7, 7168, 6586, 941, false},
      // Another driver: its own positions, nothing missed.
      {9, 100000, 91875, 0, false},
      {9, 101024, 92816, 0, false},
      // The clock starting over on the same driver is not a miss either.
      {9, 2048, 1882, 0, false},
      // Nor is a gap of minutes (a suspended sink).
      {9, 2048 + 48000 * 120, 1882 + 44100 * 120, 0, false},
  };
  GraphClock clock;
  for (const Tick& t : ticks) {
    const spa_io_position p = at(t.id, t.position);
    SCOPED_TRACE(testing::Message() << "clock " << t.id << " position " << t.position);
    EXPECT_EQ(clock.repeats(&p), t.repeated);
    if (t.repeated)
      continue;  // as the stream does: no buffer, the clock not read
    const RenderClock c = clock.next(&p);
    EXPECT_EQ(c.frames, t.frames);
    EXPECT_EQ(c.missed_frames, t.missed);
  }
}

TEST(GraphClock, NoPositionYetIsTheStartOfTime) {
  GraphClock clock;
  EXPECT_FALSE(clock.repeats());
  const RenderClock c = clock.next();
  EXPECT_EQ(c.frames, 0u);
  EXPECT_EQ(c.missed_frames, 0u);
}

}  // namespace
}  // namespace tavrin::test
