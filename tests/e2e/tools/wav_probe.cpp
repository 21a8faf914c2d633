// Measures recordings for the whole-program tests, and makes click-track
// fixtures for them.
//
//   wav_probe tone FILE FROM_S TO_S        dominant frequency, RMS and peak of a stretch
//   wav_probe span FILE [LEVEL]            first and last time above LEVEL (default 0.01)
//   wav_probe onsets FILE FREQ_HZ          onset times of tone bursts at FREQ_HZ, one per line
//   wav_probe band FILE FREQ_HZ FROM TO    RMS of the FREQ_HZ component over a stretch
//   wav_probe centre FILE FREQ_HZ FROM TO  power-weighted mean time of the FREQ_HZ component
//                                          over a stretch (a burst's middle, little moved by a
//                                          short drop-out or click, unlike its onset)
//   wav_probe centres FILE FREQ_HZ         middle of each burst at FREQ_HZ, one per line, located
//                                          to a fraction of a millisecond: the level of that band
//                                          in a 1 ms window at every sample, power-weighted over
//                                          the burst (its frames above a fifth of its peak)
//   wav_probe attacks FILE FREQ_HZ         start of each burst at FREQ_HZ, the same way: where
//                                          that level first reaches a tenth of the burst's peak
//   wav_probe clicks OUT.wav BPM FREQ_HZ SECONDS [KICK_HZ [RATE_HZ]]
//                                          a 44.1 kHz click track: 15 ms bursts at FREQ_HZ, every
//                                          fourth one (the bar line) twice as loud, the first at
//                                          0.25 s; with KICK_HZ a decaying low tone under each click
//
// Output is "key=value" lines (onsets: "t=SECONDS level=L"). WAV files are
// read as 16-bit PCM or 32-bit float, any channel count (mixed to mono).
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "wav_file.h"

namespace {

using wav_file::Wav;

size_t at(const Wav& w, double seconds) {
  double i = std::max(0.0, seconds) * w.rate;
  return std::min(static_cast<size_t>(i), w.mono.size());
}

int tone(const Wav& w, double from, double to) {
  size_t a = at(w, from), b = at(w, to);
  if (b <= a + 64)
    return 1;
  size_t n = b - a;
  std::vector<float> in(n);
  double sum2 = 0, peak = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = w.mono[a + i];
    sum2 += x * x;
    peak = std::max(peak, std::fabs(x));
    in[i] = static_cast<float>(x * 0.5 * (1 - std::cos(2 * std::numbers::pi * i / (n - 1))));
  }
  std::vector<fftwf_complex> bins(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), bins.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  size_t best = 1;
  auto mag = [&](size_t k) { return std::hypot(double(bins[k][0]), double(bins[k][1])); };
  for (size_t k = 1; k + 1 < bins.size(); ++k) {
    if (mag(k) > mag(best))
      best = k;
  }
  // Parabolic interpolation on log magnitudes.
  double l = std::log(mag(best - 1) + 1e-30), c = std::log(mag(best) + 1e-30), r = std::log(mag(best + 1) + 1e-30);
  double delta = 0.5 * (l - r) / (l - 2 * c + r);
  double freq = (best + delta) * w.rate / static_cast<double>(n);
  std::printf("freq=%.2f\nrms=%.5f\npeak=%.5f\n", freq, std::sqrt(sum2 / n), peak);
  return 0;
}

int span(const Wav& w, double level) {
  size_t first = w.mono.size(), last = 0;
  for (size_t i = 0; i < w.mono.size(); ++i) {
    if (std::fabs(w.mono[i]) > level) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == w.mono.size()) {
    std::printf("first=none\nlast=none\nlength=0\n");
    return 0;
  }
  std::printf("first=%.4f\nlast=%.4f\nlength=%.4f\n", first / double(w.rate), last / double(w.rate),
              (last - first) / double(w.rate));
  return 0;
}

// Magnitude of the `freq` component in Hann-windowed frames of 4 ms every 0.5 ms.
std::vector<double> band_envelope(const Wav& w, double freq, size_t& hop) {
  size_t len = w.rate / 250;
  hop = std::max<size_t>(1, w.rate / 2000);
  std::vector<double> win(len), cs(len), sn(len);
  for (size_t i = 0; i < len; ++i) {
    win[i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / (len - 1)));
    cs[i] = std::cos(2 * std::numbers::pi * freq * i / w.rate) * win[i];
    sn[i] = std::sin(2 * std::numbers::pi * freq * i / w.rate) * win[i];
  }
  std::vector<double> env;
  for (size_t s = 0; s + len <= w.mono.size(); s += hop) {
    double re = 0, im = 0;
    for (size_t i = 0; i < len; ++i) {
      re += w.mono[s + i] * cs[i];
      im += w.mono[s + i] * sn[i];
    }
    env.push_back(std::hypot(re, im) / (len / 4.0));
  }
  return env;
}

int onsets(const Wav& w, double freq) {
  size_t hop = 1;
  auto env = band_envelope(w, freq, hop);
  double top = env.empty() ? 0 : *std::max_element(env.begin(), env.end());
  if (top <= 1e-6)
    return 0;
  const double threshold = 0.2 * top;
  const size_t refractory = w.rate / 10 / hop;  // 100 ms
  const size_t len = w.rate / 250;
  for (size_t i = 1; i < env.size(); ++i) {
    if (env[i] >= threshold && env[i - 1] < threshold) {
      double peak = 0;
      for (size_t j = i; j < std::min(env.size(), i + refractory / 5); ++j)
        peak = std::max(peak, env[j]);
      // The frame centre marks the crossing.
      std::printf("t=%.5f level=%.4f\n", (i * hop + len / 2.0) / w.rate, peak);
      i += refractory;
    }
  }
  return 0;
}

int centre(const Wav& w, double freq, double from, double to) {
  size_t hop = 1;
  auto env = band_envelope(w, freq, hop);
  const size_t len = w.rate / 250;
  size_t a = std::min(env.size(), at(w, from) / hop), b = std::min(env.size(), at(w, to) / hop);
  if (b <= a)
    return 1;
  double top = *std::max_element(env.begin() + a, env.begin() + b);
  if (top <= 1e-6)
    return 1;
  // Frames below a fifth of the burst's level (leakage, noise) do not count.
  double sum = 0, weighted = 0;
  for (size_t i = a; i < b; ++i) {
    if (env[i] < 0.2 * top)
      continue;
    double p = env[i] * env[i];
    sum += p;
    weighted += p * (i * hop + len / 2.0) / w.rate;
  }
  std::printf("centre=%.5f\n", weighted / sum);
  return 0;
}

// Each burst at `freq`: its power-weighted middle, or with `attacks` where its
// level first reaches a tenth of the burst's peak (between samples by linear
// interpolation), which is where a listener hears it start.
int centres(const Wav& w, double freq, bool attacks) {
  // Demodulate at `freq` and smooth with a 1 ms box (nulls at multiples of
  // 1 kHz, so bursts 1 or 2 kHz away vanish): a level at every sample.
  const size_t len = std::max<size_t>(1, w.rate / 1000);
  const size_t n = w.mono.size();
  std::vector<double> re(n + 1, 0.0), im(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * std::numbers::pi * freq * static_cast<double>(i) / w.rate;
    re[i + 1] = re[i] + w.mono[i] * std::cos(ph);
    im[i + 1] = im[i] + w.mono[i] * std::sin(ph);
  }
  std::vector<double> level(n, 0.0);
  for (size_t i = len; i <= n; ++i)
    level[i - len / 2 - 1] = std::hypot(re[i] - re[i - len], im[i] - im[i - len]) * 2 / static_cast<double>(len);
  const double top = n ? *std::max_element(level.begin(), level.end()) : 0.0;
  if (top <= 1e-6)
    return 0;
  const size_t gap = w.rate / 20;  // 50 ms below the threshold ends a burst
  for (size_t i = 0; i < n;) {
    if (level[i] < 0.2 * top) {
      ++i;
      continue;
    }
    size_t end = i, quiet = 0;
    double peak = 0;
    while (end < n && quiet < gap) {
      peak = std::max(peak, level[end]);
      quiet = level[end] < 0.2 * top ? quiet + 1 : 0;
      ++end;
    }
    const size_t from = i >= gap ? i - gap : 0;
    if (attacks) {
      // Back from where the burst was found, over its own rise only.
      size_t j = i;
      while (j > from && level[j - 1] >= 0.1 * peak)
        --j;
      double at = static_cast<double>(j);
      if (j > from && level[j] > level[j - 1])
        at -= (level[j] - 0.1 * peak) / (level[j] - level[j - 1]);
      std::printf("t=%.6f level=%.4f\n", at / w.rate, peak);
      i = end;
      continue;
    }
    double sum = 0, weighted = 0;
    for (size_t j = from; j < end; ++j) {
      if (level[j] < 0.2 * peak)
        continue;
      const double p = level[j] * level[j];
      sum += p;
      weighted += p * static_cast<double>(j);
    }
    if (sum > 0)
      std::printf("t=%.6f level=%.4f\n", weighted / sum / w.rate, peak);
    i = end;
  }
  return 0;
}

// The `freq` component's level, averaged in power over 50 ms blocks so that
// bursts whose phases do not line up from one to the next still add up.
int band(const Wav& w, double freq, double from, double to) {
  size_t a = at(w, from), b = at(w, to);
  const size_t block = w.rate / 20;
  if (b < a + block)
    return 1;
  double power = 0;
  size_t blocks = 0;
  for (size_t s = a; s + block <= b; s += block, ++blocks) {
    double re = 0, im = 0;
    for (size_t i = s; i < s + block; ++i) {
      double ph = 2 * std::numbers::pi * freq * i / w.rate;
      re += w.mono[i] * std::cos(ph);
      im += w.mono[i] * std::sin(ph);
    }
    double amp = std::hypot(re, im) * 2 / block;
    power += amp * amp / 2;
  }
  std::printf("rms=%.6f\n", std::sqrt(power / blocks));
  return 0;
}

int clicks(const char* path, double bpm, double freq, double seconds, double kick_hz, uint32_t rate) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> pcm(frames * 2, 0);
  const double period = 60.0 / bpm;
  for (int beat = 0;; ++beat) {
    double t0 = 0.25 + beat * period;
    size_t start = static_cast<size_t>(std::llround(t0 * rate));
    if (start >= frames)
      break;
    double amp = beat % 4 == 0 ? 0.5 : 0.25;
    size_t burst = rate * 15 / 1000;
    for (size_t i = 0; i < burst && start + i < frames; ++i) {
      double env = std::sin(std::numbers::pi * i / burst);
      double x = amp * env * std::sin(2 * std::numbers::pi * freq * i / rate);
      pcm[2 * (start + i)] += static_cast<int16_t>(x * 32767);
    }
    if (kick_hz > 0) {
      size_t kick = rate * 150 / 1000;
      for (size_t i = 0; i < kick && start + i < frames; ++i) {
        double env = std::exp(-double(i) / (rate * 0.05)) * std::min(1.0, i / (rate * 0.003));
        double x = 0.4 * env * std::sin(2 * std::numbers::pi * kick_hz * i / rate);
        pcm[2 * (start + i)] += static_cast<int16_t>(x * 32767);
      }
    }
  }
  for (size_t i = 0; i < frames; ++i)
    pcm[2 * i + 1] = pcm[2 * i];
  std::ofstream f(path, std::ios::binary);
  auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  f.write("RIFF", 4);
  put32(36 + data);
  f.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(2);
  put32(rate);
  put32(rate * 4);
  put16(4);
  put16(16);
  f.write("data", 4);
  put32(data);
  f.write(reinterpret_cast<const char*>(pcm.data()), data);
  return f ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: wav_probe tone|span|onsets|band|centre|centres|attacks|clicks ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return usage();
  std::string cmd = argv[1];
  if (cmd == "clicks") {
    if (argc < 6)
      return usage();
    const long rate = argc > 7 ? std::atol(argv[7]) : 44100;
    if (rate < 8000 || rate > 192000)
      return usage();
    return clicks(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                  argc > 6 ? std::atof(argv[6]) : 0.0, static_cast<uint32_t>(rate));
  }
  Wav w;
  if (!wav_file::read(argv[2], w) || w.rate == 0) {
    std::fprintf(stderr, "wav_probe: cannot read %s\n", argv[2]);
    return 1;
  }
  if (cmd == "tone" && argc >= 5)
    return tone(w, std::atof(argv[3]), std::atof(argv[4]));
  if (cmd == "span")
    return span(w, argc > 3 ? std::atof(argv[3]) : 0.01);
  if (cmd == "onsets" && argc >= 4)
    return onsets(w, std::atof(argv[3]));
  if (cmd == "centres" && argc >= 4)
    return centres(w, std::atof(argv[3]), false);
  if (cmd == "attacks" && argc >= 4)
    return centres(w, std::atof(argv[3]), true);
  if (cmd == "centre" && argc >= 6) {
    return centre(w, std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
  }
  if (cmd == "band" && argc >= 6)
    return band(w, std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
  return usage();
}
