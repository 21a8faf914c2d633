// Checks a recording of the sink for what must never reach the speakers,
// and for a tone that must never drop out.
//
//   sink_guard FILE HZ FROM_S TO_S
//
// Prints key=value lines: nonfinite (samples that are NaN or infinite),
// peak (largest finite magnitude, any channel), full_scale (samples at or
// beyond 1.0), and for the HZ tone between FROM_S and TO_S, measured in 20 ms
// windows on the left channel: level_min, level_min_at (seconds), level_median
// and low_windows (windows below 0.7 of the median).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

namespace {

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Recording {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};

// 32-bit float WAV, as pw-record writes it.
bool read_wav(const char* path, Recording& out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), {});
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return false;
  uint16_t format = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= d.size()) {
    const uint32_t size = get<uint32_t>(d.data() + pos + 4);
    const char* body = d.data() + pos + 8;
    const size_t avail = std::min<size_t>(size, d.size() - pos - 8);
    if (std::memcmp(d.data() + pos, "fmt ", 4) == 0 && avail >= 16) {
      format = get<uint16_t>(body);
      out.channels = get<uint16_t>(body + 2);
      out.rate = get<uint32_t>(body + 4);
      bits = get<uint16_t>(body + 14);
      if (format == 0xFFFE && avail >= 26)
        format = get<uint16_t>(body + 24);
    } else if (std::memcmp(d.data() + pos, "data", 4) == 0 && out.channels > 0) {
      if (format != 3 || bits != 32)
        return false;
      out.samples.resize(avail / 4);
      std::memcpy(out.samples.data(), body, out.samples.size() * 4);
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: sink_guard FILE HZ FROM_S TO_S\n");
    return 2;
  }
  Recording r;
  if (!read_wav(argv[1], r) || r.rate == 0) {
    std::fprintf(stderr, "sink_guard: cannot read %s\n", argv[1]);
    return 2;
  }
  size_t nonfinite = 0, full_scale = 0;
  double peak = 0;
  for (float x : r.samples) {
    if (!std::isfinite(x)) {
      ++nonfinite;
      continue;
    }
    peak = std::max(peak, static_cast<double>(std::fabs(x)));
    if (std::fabs(x) >= 1.0f)
      ++full_scale;
  }
  const double hz = std::atof(argv[2]);
  const size_t frames = r.samples.size() / r.channels;
  const size_t from = std::min(frames, static_cast<size_t>(std::atof(argv[3]) * r.rate));
  const size_t to = std::min(frames, static_cast<size_t>(std::atof(argv[4]) * r.rate));
  const size_t window = r.rate / 50;
  std::vector<double> levels;
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / r.rate);
  for (size_t w = from; w + window <= to; w += window) {
    double s1 = 0, s2 = 0;
    for (size_t i = w; i < w + window; ++i) {
      const float x = r.samples[i * r.channels];
      const double s0 = (std::isfinite(x) ? x : 0.0) + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    levels.push_back(2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(window));
  }
  double level_min = 0, level_min_at = 0, level_median = 0;
  size_t low_windows = 0;
  if (!levels.empty()) {
    const auto min_it = std::min_element(levels.begin(), levels.end());
    level_min = *min_it;
    level_min_at = static_cast<double>(from + static_cast<size_t>(min_it - levels.begin()) * window) / r.rate;
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    level_median = sorted[sorted.size() / 2];
    for (double l : levels)
      low_windows += l < 0.7 * level_median ? 1 : 0;
  }
  std::printf(
      "nonfinite=%zu\npeak=%.6f\nfull_scale=%zu\nlevel_min=%.6f\nlevel_min_at=%.3f\nlevel_median=%.6f\n"
      "low_windows=%zu\n",
      nonfinite, peak, full_scale, level_min, level_min_at, level_median, low_windows);
  return 0;
}
