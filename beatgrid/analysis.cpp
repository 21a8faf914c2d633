// The FFT pass: per-frame spectral flux, phase deviation, energy envelope and
// the fallback tracker's log band flux, all from one transform per frame.

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

#include "beatgrid/detail.h"

namespace beatgrid::detail {
namespace {

constexpr float PI_F = std::numbers::pi_v<float>;
constexpr float TAU_F = 2.0f * std::numbers::pi_v<float>;

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwBuffer<T> fftw_alloc(std::size_t count) {
  return FftwBuffer<T>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// FFTW's planner is not thread-safe, its execute functions are. The plan is
// made once for the whole process and then shared by every loader thread
// through the new-array execute call on buffers from fftwf_malloc (which
// gives the alignment the plan was made for).
fftwf_plan shared_plan() {
  static std::mutex planner_lock;
  static fftwf_plan plan = [] {
    std::lock_guard lock(planner_lock);
    auto in = fftw_alloc<float>(FRAME_SIZE);
    auto out = fftw_alloc<fftwf_complex>(BIN_COUNT);
    return fftwf_plan_dft_r2c_1d(static_cast<int>(FRAME_SIZE), in.get(), out.get(), FFTW_ESTIMATE);
  }();
  return plan;
}

const std::array<float, FRAME_SIZE>& hann_window() {
  static const std::array<float, FRAME_SIZE> window = [] {
    std::array<float, FRAME_SIZE> w{};
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
      double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(FRAME_SIZE - 1);
      w[i] = static_cast<float>(0.5 * (1.0 - std::cos(x)));
    }
    return w;
  }();
  return window;
}

// Band edges (bin indices) of the fallback onset function: about four bands
// per octave from 40 Hz up, so that a kick, a bass note and a hat each move
// their own band instead of drowning in the sum.
constexpr double ODF_TOP_HZ = 1e9;  // no upper limit: hats carry the tempo of sparse loops

std::vector<std::size_t> band_edges(uint32_t sample_rate) {
  std::vector<std::size_t> edges;
  double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(FRAME_SIZE);
  if (bin_hz <= 0.0)
    return {1, BIN_COUNT};
  std::size_t last = 1;
  edges.push_back(1);
  for (double f = 40.0; f < std::min(ODF_TOP_HZ, static_cast<double>(sample_rate) / 2.0); f *= 1.189207115) {
    auto b = static_cast<std::size_t>(std::lround(f / bin_hz));
    if (b > last && b < BIN_COUNT) {
      edges.push_back(b);
      last = b;
    }
  }
  if (edges.back() != BIN_COUNT)
    edges.push_back(BIN_COUNT);
  return edges;
}

// Sum over bands of the rise in log band energy from one frame to the next.
// The floor keeps silent bands (digital zero) from reading as huge rises.
std::vector<float> log_band_flux(const std::vector<float>& energy, std::size_t frames, std::size_t bands) {
  const float floor = 1e-6f;
  std::vector<float> odf(frames, 0.0f);
  for (std::size_t i = 1; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t b = 0; b < bands; ++b) {
      float rise = std::log(floor + energy[i * bands + b]) - std::log(floor + energy[(i - 1) * bands + b]);
      sum += std::max(rise, 0.0f);
    }
    odf[i] = sum;
  }
  return odf;
}

// The body of fast_atan2, visible where the per-bin loops use it so that they
// are inlined and vectorised.
inline float atan2_inline(float y, float x) {
  float ay = std::fabs(y);
  float ax = std::fabs(x);
  float hi = std::max(ay, ax);
  float lo = std::min(ay, ax);
  float t = hi > 0.0f ? lo / hi : 0.0f;  // in [0, 1]
  // Above tan(pi/8), atan(t) = pi/4 + atan((t - 1) / (t + 1)).
  bool upper = t > 0.41421356237309503f;
  float u = upper ? (t - 1.0f) / (t + 1.0f) : t;
  float base = upper ? PI_F / 4.0f : 0.0f;
  float z = u * u;
  float r = ((((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z) * u +
            u + base;
  r = ay > ax ? PI_F / 2.0f - r : r;
  r = x < 0.0f ? PI_F - r : r;
  return std::signbit(y) ? -r : r;
}

// std::floor for the wrapped deviations: without SSE4.1 the compiler calls
// into libm for every bin. Truncation is exact for |x| < 2^22 (every float of
// that size converts to int32 and back unchanged); anything larger or NaN
// takes std::floor.
inline float floor_exact(float x) {
  if (!(std::fabs(x) < 4194304.0f))
    return std::floor(x);
  float t = static_cast<float>(static_cast<int32_t>(x));
  return t > x ? t - 1.0f : t;
}

// Per-bin work of one frame, kept in flat loops over plain arrays so that the
// compiler can vectorise them.
void magnitudes_and_phases(const fftwf_complex* spectrum, float* mags, float* phases) {
  for (std::size_t k = 0; k < BIN_COUNT; ++k) {
    float re = spectrum[k][0];
    float im = spectrum[k][1];
    // Summing the squares in double and rounding once gives the correctly
    // rounded hypot for float inputs, without hypotf's cost.
    mags[k] = static_cast<float>(std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im));
    phases[k] = atan2_inline(im, re);
  }
}

}  // namespace

float fast_atan2(float y, float x) {
  return atan2_inline(y, x);
}

std::size_t frame_count(std::size_t sample_count) {
  if (sample_count < FRAME_SIZE)
    return 0;
  return (sample_count - FRAME_SIZE) / HOP_SIZE + 1;
}

float bin_weight(std::size_t bin, uint32_t sample_rate) {
  float f = static_cast<float>(bin) * (static_cast<float>(sample_rate) * (1.0f / static_cast<float>(FRAME_SIZE)));
  if (f < 100.0f)
    return 1.0f;
  if (f < 500.0f)
    return 0.9f;
  if (f < 2000.0f)
    return 0.8f;
  if (f < 8000.0f)
    return 1.2f;
  return 0.7f;
}

float wrap_deviation(float phase, float previous_phase, float expected_advance) {
  float d = phase - (previous_phase + expected_advance) + PI_F;
  return d - floor_exact(d / TAU_F) * TAU_F - PI_F;
}

float phase_deviation_frame(std::span<const float> mags,
                            std::span<const float> phases,
                            std::span<const float> previous_phases,
                            std::span<const float> weights,
                            PhaseDeviationInfo& info) {
  std::array<float, BIN_COUNT> dev{};
  std::array<float, BIN_COUNT> contrib{};
  for (std::size_t k = 0; k < BIN_COUNT; ++k) {
    float expected = static_cast<float>(k) * PI_F * 0.5f;
    float d = wrap_deviation(phases[k], previous_phases[k], expected);
    dev[k] = d;
    contrib[k] = std::fabs(d) * weights[k] * mags[k];
  }
  float sum = 0.0f;
  float best = 0.0f;
  info = PhaseDeviationInfo{};
  for (std::size_t k = 0; k < BIN_COUNT; ++k) {
    sum += contrib[k];
    if (contrib[k] > best) {
      best = contrib[k];
      info.bin = static_cast<uint32_t>(k);
      info.deviation = dev[k];
    }
  }
  return sum;
}

std::vector<float> energy_envelope(std::span<const float> rms) {
  const float alpha = 1.0f - 0.9f;  // 0.100000024 in float, kept as computed
  std::vector<float> env(rms.size());
  for (std::size_t i = 0; i < rms.size(); ++i) {
    if (i == 0) {
      env[0] = rms[0] * alpha;
    } else {
      env[i] = env[i - 1] * 0.9f + std::max(rms[i] - rms[i - 1], 0.0f) * alpha;
    }
  }
  return env;
}

FrameFunctions analyse_frames(std::span<const float> samples, uint32_t sample_rate, bool with_odf) {
  FrameFunctions out;
  const std::size_t frames = frame_count(samples.size());
  if (frames == 0)
    return out;
  out.flux.resize(frames);
  out.phase.resize(frames);
  out.info.resize(frames);
  std::vector<float> rms(frames);

  fftwf_plan plan = shared_plan();
  const auto& window = hann_window();
  auto in = fftw_alloc<float>(FRAME_SIZE);
  auto spectrum = fftw_alloc<fftwf_complex>(BIN_COUNT);

  std::vector<float> weights(BIN_COUNT);
  for (std::size_t k = 0; k < BIN_COUNT; ++k)
    weights[k] = bin_weight(k, sample_rate);
  std::vector<float> mags(BIN_COUNT), phases(BIN_COUNT);
  std::vector<float> prev_mags(BIN_COUNT, 0.0f), prev_phases(BIN_COUNT, 0.0f);
  std::vector<float> rise(BIN_COUNT);

  std::vector<std::size_t> edges;
  std::vector<float> band_energy;  // frames x bands
  std::size_t bands = 0;
  if (with_odf) {
    edges = band_edges(sample_rate);
    bands = edges.size() - 1;
    band_energy.resize(frames * bands);
  }

  for (std::size_t i = 0; i < frames; ++i) {
    const float* x = samples.data() + i * HOP_SIZE;
    float energy = 0.0f;
    for (std::size_t j = 0; j < FRAME_SIZE; ++j)
      energy += x[j] * x[j];
    rms[i] = std::sqrt(energy / static_cast<float>(FRAME_SIZE));
    for (std::size_t j = 0; j < FRAME_SIZE; ++j)
      in[j] = x[j] * window[j];
    fftwf_execute_dft_r2c(plan, in.get(), spectrum.get());
    magnitudes_and_phases(spectrum.get(), mags.data(), phases.data());

    for (std::size_t k = 0; k < BIN_COUNT; ++k) {
      float d = mags[k] - prev_mags[k];
      rise[k] = d > 0.0f ? weights[k] * d : 0.0f;
    }
    float flux = 0.0f;
    for (std::size_t k = 0; k < BIN_COUNT; ++k)
      flux += rise[k];
    out.flux[i] = flux;
    out.phase[i] = phase_deviation_frame(mags, phases, prev_phases, weights, out.info[i]);

    if (with_odf) {
      for (std::size_t b = 0; b < bands; ++b) {
        float e = 0.0f;
        for (std::size_t k = edges[b]; k < edges[b + 1]; ++k)
          e += mags[k] * mags[k];
        band_energy[i * bands + b] = e;
      }
    }
    std::swap(mags, prev_mags);
    std::swap(phases, prev_phases);
  }
  out.env = energy_envelope(rms);
  out.rms = std::move(rms);
  if (with_odf)
    out.odf = log_band_flux(band_energy, frames, bands);
  return out;
}

}  // namespace beatgrid::detail
