#pragma once
// GraphClock: where each buffer of one deck's stream sits on the graph's
// clock, read from the stream's position IO, and what happened since the
// deck's previous buffer: cycles that went by without it, or the same cycle
// asked for twice.
//
// Threads: PipeWire's real-time data thread only (the IO pointer is handed
// over atomically by the stream's io_changed event).
#include <spa/node/io.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "audio/messages.h"
#include "audio/render.h"

namespace tavrin {

// One look at the graph clock. The driver rewrites the position IO at the
// start of every cycle, also while a callback that was woken late for an
// earlier cycle is still running, so each field is read once, here, and
// every decision about that buffer is made from this copy.
struct ClockReading {
  bool valid = false;  // a position IO with a rate
  uint32_t id = 0;
  uint64_t position = 0;
  uint64_t duration = 0;
  uint32_t rate_num = 0;
  uint32_t rate_denom = 0;

  static ClockReading of(const spa_io_position* p) {
    ClockReading r;
    if (!p)
      return r;
    const spa_io_clock& k = p->clock;
    r.id = __atomic_load_n(&k.id, __ATOMIC_RELAXED);
    r.position = __atomic_load_n(&k.position, __ATOMIC_RELAXED);
    r.duration = __atomic_load_n(&k.duration, __ATOMIC_RELAXED);
    r.rate_num = __atomic_load_n(&k.rate.num, __ATOMIC_RELAXED);
    r.rate_denom = __atomic_load_n(&k.rate.denom, __ATOMIC_RELAXED);
    r.valid = r.rate_denom != 0;
    return r;
  }
};

class GraphClock {
 public:
  // A gap in the clock longer than this is the graph starting over (a
  // suspended sink, a new driver), not cycles this deck missed.
  static constexpr double MAX_MISSED_SECONDS = 10.0;

  std::atomic<spa_io_position*> io{nullptr};

  // The clock as it stands now; the buffer's decisions take this one copy.
  ClockReading read() const { return ClockReading::of(io.load(std::memory_order_acquire)); }

  // Asked again for the cycle just rendered: a late trigger for an earlier
  // cycle, taken after the graph had moved on to this one, read this cycle's
  // position, and its buffer is this cycle's. The deck queues nothing for
  // the repeat. Where that buffer is still waiting to be taken (a stalled
  // server catching up), a second one would be heard a cycle later, and so
  // would every buffer after it, for good; where it went out already, the
  // cycle passes without the deck, as a missed one does.
  bool repeats(const ClockReading& k) const {
    return k.valid && started_ && k.id == clock_id_ && k.position == last_position_;
  }

  RenderClock next(const ClockReading& k) {
    RenderClock c;
    if (!k.valid)
      return c;
    const double out_per_tick = static_cast<double>(OUTPUT_RATE_HZ) * k.rate_num / k.rate_denom;
    c.frames = static_cast<uint64_t>(std::llround(static_cast<double>(k.position) * out_per_tick));
    const bool same_clock = started_ && k.id == clock_id_;
    if (same_clock && k.position > expected_) {
      const double missed = static_cast<double>(k.position - expected_) * out_per_tick;
      if (missed < MAX_MISSED_SECONDS * OUTPUT_RATE_HZ)
        c.missed_frames = static_cast<uint64_t>(std::llround(missed));
    }
    started_ = true;
    clock_id_ = k.id;
    last_position_ = k.position;
    expected_ = k.position + k.duration;
    return c;
  }

 private:
  bool started_ = false;
  uint32_t clock_id_ = 0;
  uint64_t last_position_ = 0;
  uint64_t expected_ = 0;
};

}  // namespace tavrin
