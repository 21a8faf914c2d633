// Looks at a recording just before given moments (the beats where a loop
// may have joined its end to its start) for a click or a gap.
//
//   seam_probe FILE.wav TIMES   one line per time t (seconds) in the file TIMES:
//     "t=T hf=H rms=R": H is the RMS of the fourth difference of the signal
//     from 8 ms before to 8 ms after t (a step or a spike stands out there:
//     the fourth difference passes the top of the band and all but drops
//     tones of a few kHz and below, a smooth click included); R is the plain
//     RMS from 10 ms to 0.5 ms before t (a drop-out shows as a low one).
//
// Reads 16-bit PCM or 32-bit float WAV, any channel count (mixed to mono).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool read_wav(const char* path, uint32_t& rate, std::vector<double>& mono) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), {});
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return false;
  uint16_t format = 0, channels = 0, bits = 0;
  for (size_t pos = 12; pos + 8 <= d.size();) {
    const uint32_t size = get<uint32_t>(d.data() + pos + 4);
    const char* body = d.data() + pos + 8;
    const size_t avail = std::min<size_t>(size, d.size() - pos - 8);
    if (std::memcmp(d.data() + pos, "fmt ", 4) == 0 && avail >= 16) {
      format = get<uint16_t>(body);
      channels = get<uint16_t>(body + 2);
      rate = get<uint32_t>(body + 4);
      bits = get<uint16_t>(body + 14);
      if (format == 0xFFFE && avail >= 26)
        format = get<uint16_t>(body + 24);
    } else if (std::memcmp(d.data() + pos, "data", 4) == 0 && channels > 0 && bits >= 8) {
      const size_t width = bits / 8;
      const size_t frames = avail / (width * channels);
      mono.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (size_t c = 0; c < channels; ++c) {
          const char* s = body + (i * channels + c) * width;
          if (format == 3 && bits == 32)
            sum += get<float>(s);
          else if (format == 1 && bits == 16)
            sum += get<int16_t>(s) / 32768.0;
          else
            return false;
        }
        mono[i] = sum / channels;
      }
      return rate > 0;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seam_probe FILE.wav TIMES\n");
    return 2;
  }
  uint32_t rate = 0;
  std::vector<double> x;
  if (!read_wav(argv[1], rate, x)) {
    std::fprintf(stderr, "seam_probe: cannot read %s\n", argv[1]);
    return 1;
  }
  std::FILE* times = std::fopen(argv[2], "r");
  if (!times) {
    std::fprintf(stderr, "seam_probe: cannot read %s\n", argv[2]);
    return 1;
  }
  const auto at = [&](double s) { return static_cast<long>(std::lround(s * rate)); };
  double t = 0;
  while (std::fscanf(times, "%lf", &t) == 1) {
    const long end = at(t - 0.0005), rms_from = at(t - 0.010), hf_from = at(t - 0.008), hf_to = at(t + 0.008);
    if (rms_from < 2 || hf_to + 2 >= static_cast<long>(x.size()))
      continue;
    double hf = 0, rms = 0;
    for (long i = hf_from; i < hf_to; ++i) {
      const double d4 = x[i + 2] - 4 * x[i + 1] + 6 * x[i] - 4 * x[i - 1] + x[i - 2];
      hf += d4 * d4;
    }
    for (long i = rms_from; i < end; ++i)
      rms += x[i] * x[i];
    std::printf("t=%.6f hf=%.9f rms=%.6f\n", t, std::sqrt(hf / static_cast<double>(hf_to - hf_from)),
                std::sqrt(rms / static_cast<double>(end - rms_from)));
  }
  std::fclose(times);
  return 0;
}
