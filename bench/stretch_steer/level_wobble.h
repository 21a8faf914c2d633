#pragma once
// A held chord's level wobble, shared by the stretch probes: the standard
// deviation of its 20 ms RMS over its mean, over samples [from, to).
#include <cmath>
#include <cstddef>
#include <vector>

inline double level_wobble(const std::vector<float>& y, size_t from, size_t to, double rate) {
  const auto w = static_cast<size_t>(0.02 * rate);
  std::vector<double> rms;
  for (size_t i = from; i + w < to; i += w) {
    double e = 0;
    for (size_t k = 0; k < w; ++k)
      e += y[i + k] * y[i + k];
    rms.push_back(std::sqrt(e / static_cast<double>(w)));
  }
  double m = 0, v = 0;
  for (double q : rms)
    m += q;
  m /= static_cast<double>(rms.size());
  for (double q : rms)
    v += (q - m) * (q - m);
  return std::sqrt(v / static_cast<double>(rms.size())) / m;
}
