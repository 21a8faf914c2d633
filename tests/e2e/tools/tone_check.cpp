// Finds gaps in a recording of steady sine tones: for every 10 ms block it
// measures each tone's amplitude and phase (blocks hold whole cycles of each
// frequency, so both stay constant while the sound is unbroken). A dropped
// or repeated buffer shows as an amplitude dip or a phase jump in the tone of
// the deck it hit; a silent stretch as a run of near-zero samples.
//
//   tone_check FILE.wav SKIP_SECONDS FREQ_HZ...
//
// Prints "key=value" lines; the caller compares recordings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct Wav {
  uint32_t rate = 0;
  std::vector<float> mono;  // left + right
};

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

bool read_wav(const char* path, Wav& out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return false;
  size_t pos = 12;
  uint16_t channels = 0, bits = 0, format = 0;
  while (pos + 8 <= b.size()) {
    uint32_t size = u32(b.data() + pos + 4);
    const char* body = b.data() + pos + 8;
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      format = u16(body);
      channels = u16(body + 2);
      out.rate = u32(body + 4);
      bits = u16(body + 14);
      if (format == 0xfffe && size >= 26)
        format = u16(body + 24);  // extensible: sub-format
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      if (format != 3 || bits != 32 || channels == 0)
        return false;
      size_t avail = b.size() - (pos + 8);
      size_t bytes = (size == 0 || size > avail) ? avail : size;  // a recorder stopped early
      size_t frames = bytes / (4u * channels);
      out.mono.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        float l, r;
        std::memcpy(&l, body + i * 4u * channels, 4);
        std::memcpy(&r, body + (i * channels + (channels > 1 ? 1 : 0)) * 4u, 4);
        out.mono[i] = l + r;
      }
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tone_check FILE.wav SKIP_SECONDS FREQ_HZ...\n");
    return 2;
  }
  Wav w;
  if (!read_wav(argv[1], w) || w.rate == 0) {
    std::fprintf(stderr, "tone_check: %s is not a float32 WAV\n", argv[1]);
    return 2;
  }
  const size_t block = w.rate / 100;
  const size_t skip = static_cast<size_t>(std::atof(argv[2]) * w.rate) / block * block;
  std::vector<double> freqs;
  for (int i = 3; i < argc; ++i)
    freqs.push_back(std::atof(argv[i]));

  // Amplitude and phase of each tone in each block.
  std::vector<std::vector<double>> amp(freqs.size()), phase(freqs.size());
  for (size_t start = skip; start + block <= w.mono.size(); start += block) {
    for (size_t k = 0; k < freqs.size(); ++k) {
      double re = 0, im = 0;
      for (size_t n = start; n < start + block; ++n) {
        double a = 2 * std::numbers::pi * freqs[k] * static_cast<double>(n) / w.rate;
        re += w.mono[n] * std::cos(a);
        im += w.mono[n] * std::sin(a);
      }
      amp[k].push_back(2 * std::hypot(re, im) / static_cast<double>(block));
      phase[k].push_back(std::atan2(im, re));
    }
  }
  size_t blocks = amp.empty() ? 0 : amp[0].size();
  std::vector<bool> bad(blocks, false);
  for (size_t k = 0; k < freqs.size(); ++k) {
    std::vector<double> sorted = amp[k];
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    double min_ratio = 1, max_jump_deg = 0;
    for (size_t b = 0; b < blocks; ++b) {
      double ratio = median > 0 ? amp[k][b] / median : 0;
      min_ratio = std::min(min_ratio, ratio);
      double jump = 0;
      if (b > 0) {
        jump = std::fabs(std::remainder(phase[k][b] - phase[k][b - 1], 2 * std::numbers::pi)) * 180 / std::numbers::pi;
        max_jump_deg = std::max(max_jump_deg, jump);
      }
      if (ratio < 0.7 || jump > 20)
        bad[b] = true;
    }
    std::printf("tone_%g_median=%.4f\ntone_%g_min_ratio=%.3f\ntone_%g_max_phase_jump_deg=%.1f\n", freqs[k], median,
                freqs[k], min_ratio, freqs[k], max_jump_deg);
  }
  size_t run = 0, longest = 0;
  for (size_t n = skip; n < w.mono.size(); ++n) {
    run = std::fabs(w.mono[n]) < 1e-4f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::printf("seconds=%.2f\nblocks=%zu\nbad_blocks=%zu\nlongest_silence_ms=%.2f\n",
              static_cast<double>(w.mono.size() - std::min(skip, w.mono.size())) / w.rate, blocks,
              static_cast<size_t>(std::count(bad.begin(), bad.end(), true)),
              1000.0 * static_cast<double>(longest) / w.rate);
  return 0;
}
