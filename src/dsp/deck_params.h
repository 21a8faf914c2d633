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
  // Headphone pre-listen: the deck's signal before its fader also goes to
  // the cue stream (set by the controller, read by the render callbacks).
  std::atomic<bool> pfl{false};

  uint64_t load_position() const { return position.load(std::memory_order_relaxed); }
};

using DeckParamsHandle = std::shared_ptr<DeckParams>;

// Control ranges, shared by the controller's clamps and the render callback's.
inline constexpr float VOLUME_MIN = 0.0f, VOLUME_MAX = 1.5f;
inline constexpr float PITCH_MIN = -12.0f, PITCH_MAX = 12.0f;
inline constexpr float TEMPO_MIN = 0.5f, TEMPO_MAX = 2.0f;
inline constexpr float CUTOFF_MIN = -1.0f, CUTOFF_MAX = 1.0f;
inline constexpr float REVERB_MIN = 0.0f, REVERB_MAX = 1.0f;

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
