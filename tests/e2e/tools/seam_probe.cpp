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

#include "wav_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seam_probe FILE.wav TIMES\n");
    return 2;
  }
  wav_file::Wav w;
  if (!wav_file::read(argv[1], w)) {
    std::fprintf(stderr, "seam_probe: cannot read %s\n", argv[1]);
    return 1;
  }
  std::FILE* times = std::fopen(argv[2], "r");
  if (!times) {
    std::fprintf(stderr, "seam_probe: cannot read %s\n", argv[2]);
    return 1;
  }
  const uint32_t rate = w.rate;
  const std::vector<double>& x = w.mono;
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
