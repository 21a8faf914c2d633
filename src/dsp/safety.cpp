#include "dsp/safety.h"

#include <cmath>

namespace tavrin::dsp {
namespace {

// Close enough to unity that the gain snaps back to exactly 1, so material
// after a peak is again passed untouched rather than scaled by 0.9999999.
constexpr float UNITY_SNAP = 1e-6f;

}  // namespace

bool all_finite(const float* v, size_t n) {
  // Summing 0 * x turns any NaN or infinity into a NaN in one pass that the
  // compiler can vectorise; one check at the end.
  float acc = 0.0f;
  for (size_t i = 0; i < n; ++i)
    acc += v[i] * 0.0f;
  return acc == 0.0f;
}

size_t zero_non_finite(float* v, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) {
      v[i] = 0.0f;
      ++count;
    }
  }
  return count;
}

SafetyLimiter::SafetyLimiter(float sample_rate_hz) : keep_(std::exp(-1.0f / (RELEASE_MS * 0.001f * sample_rate_hz))) {}

size_t SafetyLimiter::process(float* out, uint32_t n) {
  const size_t bad = all_finite(out, 2 * static_cast<size_t>(n)) ? 0 : zero_non_finite(out, 2 * static_cast<size_t>(n));
  for (uint32_t i = 0; i < n; ++i) {
    float& l = out[2 * i];
    float& r = out[2 * i + 1];
    const float peak = std::fmax(std::fabs(l), std::fabs(r));
    if (cut_ > 0.0f) {
      cut_ *= keep_;
      if (cut_ < UNITY_SNAP)
        cut_ = 0.0f;
    }
    if (peak * (1.0f - cut_) > CEILING)
      cut_ = 1.0f - CEILING / peak;
    if (cut_ > 0.0f) {
      const float gain = 1.0f - cut_;
      l *= gain;
      r *= gain;
      // Rounding of the product may land a hair above the ceiling.
      l = std::fmax(-CEILING, std::fmin(CEILING, l));
      r = std::fmax(-CEILING, std::fmin(CEILING, r));
    }
  }
  return bad;
}

}  // namespace tavrin::dsp
