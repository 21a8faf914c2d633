#pragma once
// Last-line protection of a deck's output: a check for values that are not
// finite, and a limiter that keeps what leaves the deck within full scale.
//
// Threads: owned by one DeckDsp and run by its render callback under the
// deck lock; nothing here allocates, locks or logs.
#include <cstddef>
#include <cstdint>

namespace tavrin::dsp {

// True when every one of the n values is finite.
bool all_finite(const float* v, size_t n);

// Sets every value that is not finite to 0; returns how many there were.
size_t zero_non_finite(float* v, size_t n);

// A stereo-linked safety limiter with a ceiling of full scale: a frame whose
// louder side goes beyond 1.0 gets at once the gain that brings it to 1.0
// (instant attack); the gain then recovers over RELEASE_MS. Material that
// stays within full scale while the gain is at rest passes untouched, bit for
// bit. Values that are not finite leave as 0.
class SafetyLimiter {
 public:
  static constexpr float CEILING = 1.0f;
  static constexpr float RELEASE_MS = 50.0f;

  explicit SafetyLimiter(float sample_rate_hz);

  // n interleaved stereo frames, in place. Returns the number of non-finite
  // values that were zeroed.
  size_t process(float* interleaved, uint32_t n);

  float gain() const { return 1.0f - cut_; }
  void reset() { cut_ = 0.0f; }

 private:
  // The gain is kept as its distance below unity, which shrinks by a fixed
  // factor per frame: unlike a gain crawling up towards 1.0 in steps smaller
  // than a float can add, it really reaches 0.
  float keep_;  // per-frame factor on that distance
  float cut_ = 0.0f;
};

}  // namespace tavrin::dsp
