#pragma once
// Small per-sample building blocks of the deck chain: an RBJ biquad in Direct
// Form I and the comb / all-pass stages of the Schroeder reverb.
//
// Threads: owned by one DeckDsp and touched only by its render callback under
// the deck lock. The delay lines are allocated once at construction; process()
// never allocates.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrin::dsp {

// Butterworth Q for both filters: flat pass band, no resonant bump.
inline constexpr float BUTTERWORTH_Q = 0.70710677f;

class Biquad {
 public:
  // RBJ cookbook coefficients, normalised by a0. The state is kept, so a
  // moving corner frequency does not click.
  void set_lowpass(float hz, float sample_rate_hz, float q = BUTTERWORTH_Q) {
    const double w = 2.0 * M_PI * hz / sample_rate_hz;
    const double cw = std::cos(w), alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    set((1.0 - cw) / 2.0 / a0, (1.0 - cw) / a0, (1.0 - cw) / 2.0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0);
  }
  void set_highpass(float hz, float sample_rate_hz, float q = BUTTERWORTH_Q) {
    const double w = 2.0 * M_PI * hz / sample_rate_hz;
    const double cw = std::cos(w), alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    set((1.0 + cw) / 2.0 / a0, -(1.0 + cw) / a0, (1.0 + cw) / 2.0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0);
  }

  // Forgets past input and output (the coefficients stay).
  void clear_state() { x1_ = x2_ = y1_ = y2_ = 0.0f; }

  float process(float x) {
    const float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }
  // Forgets the signal history (the coefficients stay).
  void clear() { x1_ = x2_ = y1_ = y2_ = 0.0f; }

 private:
  void set(double b0, double b1, double b2, double a1, double a2) {
    b0_ = static_cast<float>(b0);
    b1_ = static_cast<float>(b1);
    b2_ = static_cast<float>(b2);
    a1_ = static_cast<float>(a1);
    a2_ = static_cast<float>(a2);
  }

  float b0_ = 1.0f, b1_ = 0.0f, b2_ = 0.0f, a1_ = 0.0f, a2_ = 0.0f;
  float x1_ = 0.0f, x2_ = 0.0f, y1_ = 0.0f, y2_ = 0.0f;
};

// Feedback comb with a one-pole low-pass in the loop (damping), as in the
// classic Schroeder/Moorer reverb.
class Comb {
 public:
  static constexpr float DAMP_KEEP = 0.8f, DAMP_MEMORY = 0.2f, FEEDBACK = 0.84f;

  explicit Comb(size_t delay_frames) : buffer_(delay_frames, 0.0f) {}

  float process(float input) {
    const float out = buffer_[index_];
    memory_ = DAMP_KEEP * out + DAMP_MEMORY * memory_;
    buffer_[index_] = FEEDBACK * memory_ + input;
    if (++index_ == buffer_.size())
      index_ = 0;
    return out;
  }
  void clear() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    memory_ = 0.0f;
  }

 private:
  std::vector<float> buffer_;
  size_t index_ = 0;
  float memory_ = 0.0f;
};

class AllPass {
 public:
  static constexpr float FEEDBACK = 0.5f;

  explicit AllPass(size_t delay_frames) : buffer_(delay_frames, 0.0f) {}

  float process(float x) {
    const float b = buffer_[index_];
    buffer_[index_] = FEEDBACK * b + x;
    if (++index_ == buffer_.size())
      index_ = 0;
    return b - x;
  }
  void clear() { std::fill(buffer_.begin(), buffer_.end(), 0.0f); }

 private:
  std::vector<float> buffer_;
  size_t index_ = 0;
};

}  // namespace tavrin::dsp
