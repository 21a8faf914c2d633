#pragma once
// Test signals for the beat tracker: click tracks and music-like loops with
// known beat times, and the scoring of a grid against them. Header-only so
// that the tests and the benchmark share it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace beatgrid::testing {

struct Signal {
  std::vector<float> samples;
  std::vector<double> beats;  // true beat times in samples
  double bpm = 0.0;
  uint32_t sample_rate = 0;
};

// Clicks: 15 ms tone bursts, one per beat, every fourth louder and higher.
inline Signal click_track(double bpm, uint32_t rate, double seconds, double first_beat_s = 0.25) {
  Signal s;
  s.bpm = bpm;
  s.sample_rate = rate;
  s.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);
  const double period = rate * 60.0 / bpm;
  const auto burst = static_cast<std::size_t>(0.015 * rate);
  const auto ramp = static_cast<std::size_t>(0.001 * rate);
  for (int n = 0;; ++n) {
    double t = first_beat_s * rate + n * period;
    if (t + burst >= s.samples.size())
      break;
    s.beats.push_back(t);
    bool accent = n % 4 == 0;
    double freq = accent ? 1500.0 : 1000.0;
    double amp = accent ? 0.8 : 0.4;
    auto start = static_cast<std::size_t>(std::ceil(t));
    for (std::size_t j = 0; j < burst; ++j) {
      double x = (static_cast<double>(start + j) - t) / rate;
      double gain = std::min({1.0, static_cast<double>(j) / ramp, static_cast<double>(burst - j) / ramp});
      s.samples[start + j] += static_cast<float>(amp * gain * std::sin(2.0 * std::numbers::pi * freq * x));
    }
  }
  return s;
}

struct LoopStyle {
  int pattern = 0;      // 0 four on the floor, 1 breakbeat, 2 half-time, 3 offbeat house
  double swing = 0.0;   // delay of every second eighth, as a fraction of an eighth
  double wobble = 0.0;  // relative tempo deviation, a slow sine over 8 seconds
  uint32_t seed = 1;
};

// A few instruments over a tempo that may wobble; the beat times follow the tempo.
inline Signal music_loop(double bpm, uint32_t rate, double seconds, LoopStyle style) {
  Signal s;
  s.bpm = bpm;
  s.sample_rate = rate;
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  s.samples.assign(n, 0.0f);
  std::mt19937 rng(style.seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);

  // Beat phase per sample, for mapping musical times (in beats) to samples.
  std::vector<double> phase(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double tempo = bpm * (1.0 + style.wobble * std::sin(2.0 * std::numbers::pi * t / 8.0));
    phase[i + 1] = phase[i] + tempo / 60.0 / rate;
  }
  const double offset_beats = 0.3;  // the first beat comes a little after the start
  auto at = [&](double beat) -> double {
    double target = beat + offset_beats;
    auto it = std::lower_bound(phase.begin(), phase.end(), target);
    if (it == phase.end())
      return -1.0;
    auto i = static_cast<std::size_t>(it - phase.begin());
    if (i == 0)
      return 0.0;
    return static_cast<double>(i - 1) + (target - phase[i - 1]) / (phase[i] - phase[i - 1]);
  };
  const double total_beats = phase[n] - offset_beats;
  for (int b = 0; b < total_beats; ++b) {
    double t = at(b);
    if (t >= 0)
      s.beats.push_back(t);
  }

  auto add = [&](double start, double dur_s, auto&& voice) {
    if (start < 0)
      return;
    auto i0 = static_cast<std::size_t>(std::ceil(start));
    auto len = static_cast<std::size_t>(dur_s * rate);
    for (std::size_t j = 0; j < len && i0 + j < n; ++j) {
      double x = (static_cast<double>(i0 + j) - start) / rate;
      s.samples[i0 + j] += static_cast<float>(voice(x));
    }
  };
  auto kick = [&](double x) {
    double f = 50.0 + 90.0 * std::exp(-x * 30.0);
    return 0.7 * std::exp(-x * 12.0) * std::sin(2.0 * std::numbers::pi * f * x);
  };
  auto snare = [&](double x) {
    return 0.35 * std::exp(-x * 25.0) * (uni(rng) * 0.8 + 0.4 * std::sin(2.0 * std::numbers::pi * 190.0 * x));
  };
  float hp_prev_in = 0.0f, hp_prev_out = 0.0f;
  auto hat = [&](double x) {
    float in = uni(rng);
    float out = 0.9f * (hp_prev_out + in - hp_prev_in);  // crude high-pass
    hp_prev_in = in;
    hp_prev_out = out;
    return 0.12 * std::exp(-x * 60.0) * out;
  };
  const double roots[4] = {55.0, 43.65, 49.0, 41.2};  // A1 F1 G1 E1
  auto swing_at = [&](double eighth) {
    bool late = static_cast<long>(std::floor(eighth)) % 2 == 1;
    return at((eighth + (late ? style.swing : 0.0)) / 2.0);
  };

  const int bars = static_cast<int>(total_beats / 4.0) + 1;
  for (int bar = 0; bar < bars; ++bar) {
    double b0 = bar * 4.0;
    double root = roots[bar % 4];
    // Sustained chord over the bar: slow attack, steady tone.
    double chord_start = at(b0);
    double chord_len = chord_start >= 0 && at(b0 + 4) > 0 ? (at(b0 + 4) - chord_start) / rate : 2.0;
    add(chord_start, chord_len, [&](double x) {
      double env = std::min(1.0, x / 0.15);
      double v = 0.0;
      for (double ratio : {4.0, 5.04, 6.0})
        v += std::sin(2.0 * std::numbers::pi * root * ratio * x);
      return 0.05 * env * v;
    });
    for (int e = 0; e < 8; ++e) {
      double eighth = b0 * 2.0 + e;
      double t = swing_at(eighth);
      if (t < 0)
        continue;
      add(t, 0.05, hat);
      // Bass on eighths, alternating octaves.
      double f = root * ((e % 2) ? 2.0 : 1.0);
      add(t, 0.12, [&](double x) {
        double ph = std::fmod(f * x, 1.0);
        return 0.15 * std::exp(-x * 8.0) * (2.0 * ph - 1.0);
      });
    }
    auto kick_at = [&](double beat) { add(at(b0 + beat), 0.35, kick); };
    auto snare_at = [&](double beat) { add(at(b0 + beat), 0.2, snare); };
    switch (style.pattern) {
      case 0:
        for (int q = 0; q < 4; ++q)
          kick_at(q);
        snare_at(1);
        snare_at(3);
        break;
      case 1:
        kick_at(0);
        kick_at(1.5);
        kick_at(2.5);
        snare_at(1);
        snare_at(3);
        break;
      case 2:
        kick_at(0);
        kick_at(2.75);
        snare_at(2);
        break;
      default:
        for (int q = 0; q < 4; ++q)
          kick_at(q);
        for (int q = 0; q < 4; ++q)
          snare_at(q + 0.5);
        break;
    }
  }
  return s;
}

// True when bpm is within rel of the true tempo or of a power-of-two multiple of it.
inline bool tempo_matches(double bpm, double true_bpm, double rel) {
  if (!(bpm > 0.0))
    return false;
  for (double m : {0.25, 0.5, 1.0, 2.0, 4.0}) {
    if (std::fabs(bpm / (true_bpm * m) - 1.0) <= rel)
      return true;
  }
  return false;
}

struct OffsetBand {
  double lo = 0.0, hi = 0.0;  // seconds
  std::size_t beats = 0;      // grid beats scored
  double width() const { return hi - lo; }
};

// Spread of the grid's offsets from the nearest true beat (or half-beat when
// allow_half), over the grid beats inside the span of the true beats. Offsets
// are taken relative to their median so that a constant lead or lag does not
// count, only its change.
inline OffsetBand offset_band(const std::vector<uint64_t>& grid, const Signal& s, bool allow_half) {
  std::vector<double> ref = s.beats;
  if (allow_half) {
    for (std::size_t i = 0; i + 1 < s.beats.size(); ++i)
      ref.push_back(0.5 * (s.beats[i] + s.beats[i + 1]));
    std::sort(ref.begin(), ref.end());
  }
  OffsetBand band;
  if (ref.size() < 2)
    return band;
  std::vector<double> offsets;
  for (uint64_t g : grid) {
    double x = static_cast<double>(g);
    if (x < ref.front() - 1000 || x > ref.back() + 1000)
      continue;
    auto it = std::lower_bound(ref.begin(), ref.end(), x);
    double best = 1e300;
    if (it != ref.end())
      best = *it - x;
    if (it != ref.begin() && std::fabs(x - *(it - 1)) < std::fabs(best))
      best = *(it - 1) - x;
    offsets.push_back(-best);
  }
  if (offsets.empty())
    return band;
  std::vector<double> sorted = offsets;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  double med = sorted[sorted.size() / 2];
  band.lo = band.hi = med / s.sample_rate;
  for (double o : offsets) {
    band.lo = std::min(band.lo, o / s.sample_rate);
    band.hi = std::max(band.hi, o / s.sample_rate);
  }
  band.beats = offsets.size();
  return band;
}

// The first minute of a signal, as the loader hands it to the detector.
inline std::vector<float> first_minute(const Signal& s) {
  std::size_t n = std::min<std::size_t>(s.samples.size(), static_cast<std::size_t>(s.sample_rate) * 60);
  return {s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace beatgrid::testing
