// wav_analyze: reads a WAV recording (16/32-bit PCM or 32-bit float, any
// channel count) and prints, for each window of the first channel, its start
// time, dominant frequency and RMS level:
//
//   wav_analyze FILE WINDOW_SECONDS
//   -> "t_s freq_hz rms" per line
#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Copies the bytes out because a field may sit at an address not aligned for its type; the value
// is taken in the machine's own byte order.
uint32_t u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t u16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

struct Wav {
  uint32_t rate = 0;
  std::vector<float> mono;  // first channel
};

// Walks the chunks after the 12-byte header and stops at the first data chunk, so the format
// fields must have been met by then. A file that cannot be opened yields no bytes and fails the
// header test. Each false return sets err.
bool read_wav(const std::string& path, Wav& out, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    err = "not a RIFF/WAVE file";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const char* id = bytes.data() + pos;
    // Held in 64 bits so that adding a length near the 32-bit limit to a position does not wrap.
    uint64_t size = u32(id + 4);
    const size_t body = pos + 8;
    if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      format = u16(bytes.data() + body);
      channels = u16(bytes.data() + body + 2);
      out.rate = u32(bytes.data() + body + 4);
      bits = u16(bytes.data() + body + 14);
      if (format == 0xFFFE && size >= 26)
        format = u16(bytes.data() + body + 24);  // extensible: sub-format
    } else if (std::memcmp(id, "data", 4) == 0) {
      // A recording cut short may carry a zero or oversized length.
      if (size == 0 || body + size > bytes.size())
        size = bytes.size() - body;
      if (channels == 0 || bits == 0) {
        err = "data before fmt";
        return false;
      }
      // One sample for every channel: stereo at 16 bits gives 4 bytes, so 10 bytes of data make 2
      // frames and the odd 2 are dropped.
      const size_t frame_bytes = size_t{channels} * bits / 8;
      const size_t frames = size / frame_bytes;
      out.mono.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        const char* s = bytes.data() + body + i * frame_bytes;
        if (format == 3 && bits == 32) {
          float v;
          std::memcpy(&v, s, 4);
          out.mono[i] = v;
        } else if (format == 1 && bits == 16) {
          // Full scale maps to -1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
          out.mono[i] = static_cast<int16_t>(u16(s)) / 32768.0f;
        } else if (format == 1 && bits == 32) {
          out.mono[i] = static_cast<float>(static_cast<int32_t>(u32(s)) / 2147483648.0);
        } else {
          err = "unsupported sample format";
          return false;
        }
      }
      return true;
    }
    // Chunks are padded to an even length, so a 5-byte body is followed by one byte to skip.
    pos = body + size + (size & 1);
  }
  err = "no data chunk";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wav_analyze FILE WINDOW_SECONDS\n";
    return 2;
  }
  Wav wav;
  std::string err;
  if (!read_wav(argv[1], wav, err)) {
    std::cerr << "wav_analyze: " << argv[1] << ": " << err << "\n";
    return 1;
  }
  const auto n = static_cast<size_t>(std::atof(argv[2]) * wav.rate);
  // Also catches a zero sample rate, and keeps n - 1 below from being zero.
  if (n < 16) {
    std::cerr << "wav_analyze: window too short\n";
    return 2;
  }
  float* in = fftwf_alloc_real(n);
  fftwf_complex* bins = fftwf_alloc_complex(n / 2 + 1);
  // The plan is tied to these two buffers, so each window refills the same input before executing
  // it.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, bins, FFTW_ESTIMATE);
  // A last stretch shorter than a window is not reported.
  for (size_t start = 0; start + n <= wav.mono.size(); start += n) {
    double energy = 0;
    for (size_t i = 0; i < n; ++i) {
      const float x = wav.mono[start + i];
      // Energy is summed before the taper, so the printed RMS is that of the untouched signal.
      energy += double{x} * x;
      const float hann = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * i / (n - 1));
      in[i] = x * hann;
    }
    fftwf_execute(plan);
    size_t best = 1;
    double best_mag = 0;
    std::vector<double> mag(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k)
      mag[k] = std::hypot(bins[k][0], bins[k][1]);
    // Bin 0 (constant offset) and the last bin are left out, so the peak has a neighbour on both
    // sides. In silence best stays 1 and the interpolation is skipped.
    for (size_t k = 1; k < n / 2; ++k)
      if (mag[k] > best_mag)
        best_mag = mag[best = k];
    // Parabolic interpolation on log magnitudes around the peak bin.
    double offset = 0;
    if (best > 0 && best < n / 2 && mag[best - 1] > 0 && mag[best + 1] > 0 && best_mag > 0) {
      // Logs of 1, 2 and 1.5 give d = -1.5 and an offset of about 0.17 bin, towards the stronger
      // neighbour.
      const double a = std::log(mag[best - 1]), b = std::log(best_mag), c = std::log(mag[best + 1]);
      const double d = a - 2 * b + c;
      if (d != 0)
        offset = 0.5 * (a - c) / d;
    }
    // Bins are rate / n apart: 2 Hz for half a second at 48000 Hz.
    const double freq = (best + offset) * wav.rate / n;
    std::printf("%.3f %.1f %.6f\n", static_cast<double>(start) / wav.rate, freq, std::sqrt(energy / n));
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(bins);
  return 0;
}
