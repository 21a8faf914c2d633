// The graph clock as one deck's stream sees it: cycles in order, cycles gone
// by without the deck, the same cycle asked for twice, a new clock, and a
// driver that rewrites the position while the deck reads it.
#include "audio/graph_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
    const ClockReading k = ClockReading::of(&p);
    EXPECT_EQ(clock.repeats(k), t.repeated);
    if (t.repeated)
      continue;  // as the stream does: no buffer, the clock not moved on
    const RenderClock c = clock.next(k);
    EXPECT_EQ(c.frames, t.frames);
    EXPECT_EQ(c.missed_frames, t.missed);
  }
}

TEST(GraphClock, NoPositionYetIsTheStartOfTime) {
  GraphClock clock;
  EXPECT_FALSE(clock.repeats(clock.read()));
  const RenderClock c = clock.next(clock.read());
  EXPECT_EQ(c.frames, 0u);
  EXPECT_EQ(c.missed_frames, 0u);
}

// A callback woken late for an earlier cycle runs while the driver starts the
// next ones and rewrites the position. Each buffer must still be placed from
// one position: the frames it renders plus what it makes up for missed cycles
// lead exactly to where the next buffer starts. (Placed from a position read
// once for the buffer and again for where the next one should start, a deck
// fell a whole cycle behind the clock and stayed there.)
TEST(GraphClock, ADriverMovingOnMidReadNeverSetsTheDeckOffTheClock) {
  spa_io_position io = at(7, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> cycles{0};
  std::thread driver([&] {
    for (uint64_t position = 0; !stop.load(std::memory_order_relaxed); position += 1024) {
      __atomic_store_n(&io.clock.position, position, __ATOMIC_RELAXED);
      cycles.fetch_add(1, std::memory_order_relaxed);
    }
  });
  GraphClock clock;
  clock.io.store(&io);
  const uint64_t cycle_frames = 941;  // 1024 graph frames at 48 kHz in 44.1 kHz frames, rounded as the clock does
  uint64_t next_start = 0, off_clock = 0, calls = 0;
  bool first = true;
  // Until the driver has moved on a million times while the deck read.
  while (cycles.load(std::memory_order_relaxed) == 0)
    std::this_thread::yield();
  for (; calls < 200000 || cycles.load(std::memory_order_relaxed) < 1000000; ++calls) {
    const ClockReading k = clock.read();
    if (clock.repeats(k))
      continue;
    const RenderClock c = clock.next(k);
    // Where this buffer starts, against where the last one left the deck
    // plus the cycles it makes up (one frame for the rounding of each).
    // (A gap longer than the clock takes for missed cycles is a new start:
    // this driver moves faster than any real one.)
    const bool restart = c.frames >= next_start + GraphClock::MAX_MISSED_SECONDS * OUTPUT_RATE_HZ;
    if (!first && !restart) {
      const int64_t gap = static_cast<int64_t>(c.frames) - static_cast<int64_t>(next_start + c.missed_frames);
      if (gap < -1 || gap > 1)
        ++off_clock;
    }
    first = false;
    next_start = c.frames + cycle_frames;
  }
  stop = true;
  driver.join();
  EXPECT_EQ(off_clock, 0u) << "of " << calls << " buffers";
}

}  // namespace
}  // namespace tavrin::test
