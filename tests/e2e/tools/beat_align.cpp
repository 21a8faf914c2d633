// Where a track is heard in a recording of one deck: the recording is matched
// against the track played at a known tempo, by the onsets of both (what a
// listener lines up), so a stretched deck is measured as well as a plain one.
//
//   beat_align REC.wav TRACK.wav TEMPO FROM_S TO_S
//
// prints "offset=SECONDS score=S": the recording's time at which the track's
// time 0 would be heard, fitted over the recording's stretch FROM_S..TO_S
// (track time s is heard at offset + s / TEMPO). Both files mono or mixed to
// mono, at the same sample rate. The onset curve is the rise of the level in
// two bands (below and above about 200 Hz, 1 ms frames); the fit maximises
// their correlation, first on a 2 ms grid over every offset the track
// allows, then to 0.05 ms around the best.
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

#include "wav_file.h"

namespace {

using wav_file::Wav;

// The onset curve: one value per millisecond, the rise of the level of the
// low and of the high band over 2 ms, each band scaled to its own mean rise
// so that neither drowns the other; less the curve's mean, so that steady
// sound (which rises as often as it falls) adds nothing.
std::vector<double> onsets(const Wav& w) {
  const size_t hop = w.rate / 1000;
  const double a = std::exp(-2 * std::numbers::pi * 200.0 / w.rate);  // one-pole low-pass at 200 Hz
  std::vector<double> lows, highs;
  double low = 0, e_low = 0, e_high = 0;
  size_t k = 0;
  for (double x : w.mono) {
    low = a * low + (1 - a) * x;
    const double high = x - low;
    e_low += low * low;
    e_high += high * high;
    if (++k == hop) {
      lows.push_back(std::sqrt(e_low / hop));
      highs.push_back(std::sqrt(e_high / hop));
      e_low = e_high = 0;
      k = 0;
    }
  }
  const size_t n = lows.size();
  std::vector<double> rl(n, 0.0), rh(n, 0.0);
  double sl = 0, sh = 0;
  for (size_t i = 2; i < n; ++i) {
    rl[i] = std::max(0.0, lows[i] - lows[i - 2]);
    rh[i] = std::max(0.0, highs[i] - highs[i - 2]);
    sl += rl[i];
    sh += rh[i];
  }
  std::vector<double> out(n, 0.0);
  double mean = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = (sl > 0 ? rl[i] * n / sl : 0.0) + (sh > 0 ? rh[i] * n / sh : 0.0);
    mean += out[i];
  }
  mean /= n ? static_cast<double>(n) : 1.0;
  for (double& v : out)
    v -= mean;
  return out;
}

double sample(const std::vector<double>& v, double i) {
  if (i < 0 || i >= static_cast<double>(v.size() - 1))
    return 0.0;
  const auto j = static_cast<size_t>(i);
  const double f = i - static_cast<double>(j);
  return v[j] * (1 - f) + v[j + 1] * f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: beat_align REC.wav TRACK.wav TEMPO FROM_S TO_S\n");
    return 2;
  }
  Wav rec, track;
  if (!wav_file::read(argv[1], rec) || !wav_file::read(argv[2], track) || rec.rate != track.rate) {
    std::fprintf(stderr, "beat_align: cannot read the two files at one rate\n");
    return 2;
  }
  const double tempo = std::atof(argv[3]), from = std::atof(argv[4]), to = std::atof(argv[5]);
  const std::vector<double> r = onsets(rec), t = onsets(track);
  const auto a = static_cast<size_t>(std::max(0.0, from * 1000)),
             b = std::min(r.size(), static_cast<size_t>(to * 1000));
  if (b <= a + 1000 || t.size() < 1000 || tempo <= 0) {
    std::fprintf(stderr, "beat_align: too little to match\n");
    return 1;
  }
  // score(d): the recording's curve against the track's, track time (i - d) * tempo.
  auto score = [&](const std::vector<double>& rc, const std::vector<double>& tc, double d_ms) {
    double s = 0;
    for (size_t i = a; i < b; ++i)
      s += rc[i] * sample(tc, (static_cast<double>(i) - d_ms) * tempo);
    return s;
  };
  // The coarse pass runs on curves smoothed over 5 ms, so that a 2 ms step
  // cannot fall between the peaks.
  auto smooth = [](const std::vector<double>& v) {
    std::vector<double> out(v.size(), 0.0);
    for (size_t i = 2; i + 2 < v.size(); ++i)
      out[i] = (v[i - 2] + v[i - 1] + v[i] + v[i + 1] + v[i + 2]) / 5;
    return out;
  };
  const std::vector<double> rs = smooth(r), ts = smooth(t);
  const double lo = static_cast<double>(a) - static_cast<double>(t.size()) / tempo, hi = static_cast<double>(b);
  double best = lo, best_score = -1;
  for (double d = lo; d <= hi; d += 2.0) {
    const double s = score(rs, ts, d);
    if (s > best_score) {
      best_score = s;
      best = d;
    }
  }
  const double coarse = best;
  best_score = -1;
  for (double d = coarse - 3.0; d <= coarse + 3.0; d += 0.05) {
    const double s = score(r, t, d);
    if (s > best_score) {
      best_score = s;
      best = d;
    }
  }
  std::printf("offset=%.6f score=%.3f\n", best / 1000, best_score);
  return 0;
}
