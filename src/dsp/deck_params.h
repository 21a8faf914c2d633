#pragma once
// DeckParams: the per-deck block of atomics shared by the controller (the five
// sound controls), the render callback (position, bass-cut counters) and the
// command thread (SyncPlay). Every field is independent; relaxed order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin {

class AtomicF32 {
 public:
  explicit AtomicF32(float v = 0.0f) : v_(v) {}
  float load() const { return v_.load(std::memory_order_relaxed); }
  void store(float v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<float> v_;
};
static_assert(std::atomic<float>::is_always_lock_free);

struct DeckParams {
  // The deck's heard position at the end of its last buffer (track frames),
  // stamped with the graph clock there (44100 Hz output frames) and the
  // speed it was moving at (track frames per output frame, 0 when still), so
  // another deck can tell where it is at any frame of its own buffer. All
  // three are written by this deck's render callback; every render runs on
  // the one real-time thread, so a reader there sees them from one buffer.
  std::atomic<uint64_t> position{0};
  std::atomic<uint64_t> clock_frames{0};
  AtomicF32 speed{0.0f};
  // Times the track ran to its end by itself (written by the render callback).
  std::atomic<uint64_t> end_count{0};
  std::atomic<uint64_t> bass_kill_remaining{0};
  std::atomic<uint64_t> bass_kill_total{0};
  AtomicF32 tempo{1.0f};
  AtomicF32 pitch{0.0f};
  AtomicF32 cutoff{0.0f};
  AtomicF32 reverb{0.0f};
  AtomicF32 volume{0.8f};

  // --- nudge ---
  // Output frames the deck still plays NUDGE_SPEED faster (positive) or
  // slower (negative) than its tempo. The controller adds to it (presses add
  // up); the render callback counts it down towards zero as it plays.
  std::atomic<int64_t> nudge_frames{0};

  uint64_t load_position() const { return position.load(std::memory_order_relaxed); }
};

using DeckParamsHandle = std::shared_ptr<DeckParams>;

// Control ranges, shared by the controller's clamps and the render callback's.
inline constexpr float VOLUME_MIN = 0.0f, VOLUME_MAX = 1.5f;
inline constexpr float PITCH_MIN = -12.0f, PITCH_MAX = 12.0f;
inline constexpr float TEMPO_MIN = 0.5f, TEMPO_MAX = 2.0f;
inline constexpr float CUTOFF_MIN = -1.0f, CUTOFF_MAX = 1.0f;
inline constexpr float REVERB_MIN = 0.0f, REVERB_MAX = 1.0f;

// A nudge plays the deck this much faster or slower than its tempo (the
// sum stays within the tempo range), for NUDGE_FRAMES output frames (250 ms)
// per press: about 10 ms of phase per press. Pending nudges are held to
// NUDGE_MAX_FRAMES either way.
inline constexpr double NUDGE_SPEED = 0.04;
inline constexpr int64_t NUDGE_FRAMES = 11025;
inline constexpr int64_t NUDGE_MAX_FRAMES = 32 * NUDGE_FRAMES;

// Adds `frames` (signed) to the deck's pending nudge, held to NUDGE_MAX_FRAMES.
inline void add_nudge(DeckParams& p, int64_t frames) {
  int64_t now = p.nudge_frames.load(std::memory_order_relaxed);
  int64_t next = 0;
  do {
    next = std::clamp(now + frames, -NUDGE_MAX_FRAMES, NUDGE_MAX_FRAMES);
  } while (!p.nudge_frames.compare_exchange_weak(now, next, std::memory_order_relaxed));
}

// Render side: takes up to `n` output frames of the pending nudge and says
// how many output frames' worth of speed it adds over them (signed: the
// frames taken times NUDGE_SPEED). Never waits; a concurrent add_nudge is
// kept, as the count is only ever moved by a fetch_add.
inline double take_nudge(DeckParams& p, uint64_t n) {
  const int64_t pending = p.nudge_frames.load(std::memory_order_relaxed);
  if (pending == 0 || n == 0)
    return 0.0;
  const int64_t take = std::min<int64_t>(pending > 0 ? pending : -pending,
                                         static_cast<int64_t>(std::min<uint64_t>(n, NUDGE_MAX_FRAMES)));
  const int64_t signed_take = pending > 0 ? take : -take;
  p.nudge_frames.fetch_sub(signed_take, std::memory_order_relaxed);
  return static_cast<double>(signed_take) * NUDGE_SPEED;
}

// Raise to the lower bound, then lower to the upper bound (NaN gives the lower bound).
inline float clamp_control(float v, float lo, float hi) {
  float r = v;
  if (!(r >= lo))
    r = lo;
  if (r > hi)
    r = hi;
  return r;
}

}  // namespace tavrin
