#pragma once
// A drum, bass and chord groove with exact beat times, rendered in pieces so
// that tracks of many minutes can be streamed into the analysis without being
// held whole. Each voice starts its sound at its event's frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace beatgrid::testing {

enum class Voice { Kick, Snare, Hat, Chord, Bass, Slap };

struct Event {
  double frame;  // where the sound starts
  Voice voice;
  float gain;
};

class Groove {
 public:
  explicit Groove(uint32_t rate) : rate_(rate) {}

  void add(double frame, Voice voice, float gain) { events_.push_back({frame, voice, gain}); }
  void sort() {
    std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
  }

  // Adds the sound of every event that overlaps [first, first + out.size()).
  void render(std::span<float> out, uint64_t first) const {
    const double longest = 0.4 * rate_;
    auto it = std::lower_bound(events_.begin(), events_.end(), static_cast<double>(first) - longest,
                               [](const Event& e, double f) { return e.frame < f; });
    const double end = static_cast<double>(first + out.size());
    for (; it != events_.end() && it->frame < end; ++it) {
      auto from = static_cast<uint64_t>(std::max(std::ceil(it->frame), static_cast<double>(first)));
      for (uint64_t i = from; i < first + out.size(); ++i) {
        double x = (static_cast<double>(i) - it->frame) / rate_;
        if (x > 0.4)
          break;
        out[i - first] += it->gain * static_cast<float>(voice(it->voice, x, i));
      }
    }
  }

  std::vector<float> render_all(uint64_t frames) const {
    std::vector<float> out(frames, 0.0f);
    render(out, 0);
    return out;
  }

 private:
  static double noise(uint64_t i) {
    uint64_t z = (i + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;  // in [-1, 1)
  }

  double voice(Voice v, double x, uint64_t i) const {
    constexpr double TAU = 2.0 * std::numbers::pi;
    switch (v) {
      case Voice::Kick: {  // a falling sine, as drum machines make it
        double phase = TAU * (50.0 * x + 90.0 / 30.0 * (1.0 - std::exp(-30.0 * x)));
        return 0.7 * std::exp(-12.0 * x) * std::sin(phase);
      }
      case Voice::Snare:
        return 0.4 * std::exp(-25.0 * x) * (0.7 * noise(i) + 0.5 * std::sin(TAU * 190.0 * x));
      case Voice::Hat: {  // noise with its low half removed by differencing
        return 0.3 * std::exp(-18.0 * x) * (noise(i) - noise(i - 1));
      }
      case Voice::Chord: {
        double env = std::min(1.0, x / 0.004) * std::exp(-6.0 * x);
        double s = 0.0;
        for (double f : {261.6, 329.6, 392.0, 523.3})
          s += std::sin(TAU * f * x);
        return 0.12 * env * s;
      }
      case Voice::Bass: {  // a saw at 55 Hz and its octave, held for 0.2 s
        double env = std::min(1.0, x / 0.003) * (x < 0.2 ? 1.0 : std::max(0.0, 1.0 - (x - 0.2) / 0.02));
        double ph = std::fmod(55.0 * x, 1.0);
        return 0.5 * env * ((2.0 * ph - 1.0) + 0.5 * std::sin(TAU * 110.0 * x));
      }
      case Voice::Slap: {  // a bass note struck hard: the same saw, dying away within a sixteenth
        double env = std::min(1.0, x / 0.002) * std::exp(-20.0 * x);
        double ph = std::fmod(65.0 * x, 1.0);
        return 0.5 * env * ((2.0 * ph - 1.0) + 0.5 * std::sin(TAU * 130.0 * x));
      }
    }
    return 0.0;
  }

  uint32_t rate_;
  std::vector<Event> events_;
};

// Beat frames at a tempo that may step once: `bpm` up to `step_frame`, then
// `bpm_after`, starting at `first`, up to `frames`.
inline std::vector<double> beat_frames(double bpm,
                                       uint32_t rate,
                                       double first,
                                       uint64_t frames,
                                       double step_frame = 1e300,
                                       double bpm_after = 0.0) {
  std::vector<double> beats;
  for (double t = first; t < static_cast<double>(frames);) {
    beats.push_back(t);
    t += rate * 60.0 / (t >= step_frame ? bpm_after : bpm);
  }
  return beats;
}

// Signed offset of the grid line nearest to `frame`.
inline double nearest_line(const std::vector<uint64_t>& grid, double frame) {
  auto it = std::lower_bound(grid.begin(), grid.end(), static_cast<uint64_t>(std::max(frame, 0.0)));
  double best = 1e300;
  if (it != grid.end())
    best = static_cast<double>(*it) - frame;
  if (it != grid.begin() && std::fabs(static_cast<double>(*(it - 1)) - frame) < std::fabs(best))
    best = static_cast<double>(*(it - 1)) - frame;
  return best;
}

}  // namespace beatgrid::testing
