#pragma once
// A deck's DSP chain driven the way the render callback drives it, fed from a
// generated source, with helpers that measure what comes out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/deck_dsp.h"

namespace tavrin::test {

inline constexpr uint32_t OUT_RATE_HZ = DeckDsp::OUTPUT_RATE_HZ;

struct DspRig {
  DeckDsp dsp;
  DeckParams params;
  uint32_t track_rate_hz = OUT_RATE_HZ;
  uint64_t consumed_frames = 0;  // source frames fed so far
  // Source sample for frame index i (mono, fed to both channels).
  std::function<float(uint64_t)> source = [](uint64_t) { return 0.0f; };
  std::vector<float> left, right;  // everything rendered so far

  DspRig() { params.volume.store(1.0f); }
  explicit DspRig(dsp::StretchEngine engine) : dsp(engine) { params.volume.store(1.0f); }

  // Renders one buffer of n frames; returns in_len.
  uint32_t render(uint32_t n) {
    const uint32_t in_len = dsp.begin_buffer(params, n, track_rate_hz);
    for (uint32_t i = 0; i < in_len; ++i) {
      const float v = source(consumed_frames + i);
      dsp.input_left()[i] = v;
      dsp.input_right()[i] = v;
    }
    consumed_frames += in_len;
    out_.resize(2 * static_cast<size_t>(n));
    dsp.process(in_len, n, out_.data());
    for (uint32_t i = 0; i < n; ++i) {
      left.push_back(out_[2 * i]);
      right.push_back(out_[2 * i + 1]);
    }
    return in_len;
  }

  void render_seconds(double seconds, uint32_t n = 512) {
    const auto frames = static_cast<uint64_t>(seconds * OUT_RATE_HZ);
    for (uint64_t done = 0; done < frames; done += n)
      render(n);
  }

  void sine(double hz, float amplitude = 0.5f) {
    const uint32_t rate = track_rate_hz;
    source = [hz, amplitude, rate](uint64_t i) {
      return amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    };
  }

 private:
  std::vector<float> out_;
};

// Frequency from upward zero crossings (interpolated) over [from, to).
inline double measure_hz(const std::vector<float>& x, size_t from, size_t to) {
  double first = -1, last = -1;
  size_t count = 0;
  for (size_t i = from + 1; i < to && i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
      if (first < 0)
        first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2)
    return 0.0;
  return static_cast<double>(count - 1) / (last - first) * OUT_RATE_HZ;
}

inline double rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// Amplitude of the `hz` component of x over [from, to) (Goertzel).
inline double tone_level(const std::vector<float>& x, size_t from, size_t to, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / OUT_RATE_HZ);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double s0 = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return to > from ? 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from) : 0.0;
}

inline const char* engine_name(dsp::StretchEngine engine) {
  return engine == dsp::StretchEngine::Faster ? "R2" : "R3";
}

inline double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

}  // namespace tavrin::test
