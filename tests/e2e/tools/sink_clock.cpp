// Times sound in a live recording of the sink against the wall clock.
//
//   pw-record --format f32 ... - | sink_clock record OUT_PREFIX RATE CHANNELS
//       reads the raw interleaved 32-bit float stream, keeps the samples (OUT_PREFIX.f32, first channel, 32-bit float) and
//       maps the recording's sample clock to the wall clock: each chunk read
//       from the pipe arrives after its last sample was captured, so
//       wall time of sample 0 <= arrival - (samples so far) / rate
//       (OUT_PREFIX.clock: the rate, then "samples arrival_s" per chunk).
//   sink_clock onset OUT_PREFIX AFTER_S [LEVEL]
//       milliseconds from wall time AFTER_S (CLOCK_REALTIME seconds, as
//       `date +%s.%N` prints) to the first sample above LEVEL (default 0.02)
//       at or after it; "none" when there is none. The sample clock is the
//       earliest bound over the chunks that arrived in the second after AFTER_S.
//
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

int record(const std::string& prefix, uint32_t rate, uint16_t channels) {
  if (rate == 0 || channels == 0)
    return 2;
  FILE* out = std::fopen((prefix + ".f32").c_str(), "wb");
  if (!out)
    return 1;
  const size_t frame_bytes = size_t{channels} * 4;
  std::vector<char> buf(1 << 16);
  std::vector<float> first;
  size_t pending = 0;  // bytes of a partial frame carried over
  uint64_t frames = 0;
  std::vector<std::pair<uint64_t, double>> arrivals;
  for (;;) {
    const ssize_t got = ::read(0, buf.data() + pending, buf.size() - pending);
    if (got <= 0)
      break;
    const double arrival = now_s();
    const size_t have = pending + static_cast<size_t>(got);
    const size_t whole = have / frame_bytes;
    first.resize(whole);
    for (size_t i = 0; i < whole; ++i)
      std::memcpy(&first[i], buf.data() + i * frame_bytes, 4);
    std::fwrite(first.data(), 4, whole, out);
    frames += whole;
    pending = have - whole * frame_bytes;
    std::memmove(buf.data(), buf.data() + whole * frame_bytes, pending);
    arrivals.emplace_back(frames, arrival);
  }
  std::fclose(out);
  FILE* clock = std::fopen((prefix + ".clock").c_str(), "w");
  if (!clock)
    return 1;
  std::fprintf(clock, "%u\n", rate);
  for (const auto& [f, t] : arrivals)
    std::fprintf(clock, "%llu %.6f\n", static_cast<unsigned long long>(f), t);
  std::fclose(clock);
  return 0;
}

constexpr double WINDOW_S = 1.0;

int onset(const std::string& prefix, double after, double level) {
  FILE* clock = std::fopen((prefix + ".clock").c_str(), "r");
  unsigned rate = 0;
  if (!clock || std::fscanf(clock, "%u", &rate) != 1 || rate == 0)
    return 1;
  // The bound from the chunks that arrived in the second after the moment
  // only. The sink's clock and the wall clock drift apart over a long
  // recording; and cycles the recorder missed (a stalled graph) leave fewer
  // samples than time went by, so a chunk from before such a gap would map
  // every later sample too early, by the gap: one that came just before the
  // key would put a sound that started after the key before it. A gap
  // between the moment and the sound itself (tens of milliseconds) can still
  // do that; it is rare enough to show as one odd reading.
  double t0 = 1e300;
  unsigned long long f = 0;
  double arrival = 0;
  while (std::fscanf(clock, "%llu %lf", &f, &arrival) == 2) {
    if (arrival >= after && arrival - after <= WINDOW_S)
      t0 = std::min(t0, arrival - static_cast<double>(f) / rate);
  }
  std::fclose(clock);
  if (t0 > 1e299)
    return 1;
  FILE* in = std::fopen((prefix + ".f32").c_str(), "rb");
  if (!in)
    return 1;
  const auto from = static_cast<int64_t>(std::ceil((after - t0) * rate));
  std::vector<float> block(4096);
  int64_t index = 0;
  size_t got;
  while ((got = std::fread(block.data(), 4, block.size(), in)) > 0) {
    for (size_t i = 0; i < got; ++i, ++index) {
      if (index >= from && std::fabs(block[i]) > level) {
        std::printf("%.2f\n", (t0 + static_cast<double>(index) / rate - after) * 1000.0);
        std::fclose(in);
        return 0;
      }
    }
  }
  std::fclose(in);
  std::printf("none\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "record") == 0)
    return record(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), static_cast<uint16_t>(std::atoi(argv[4])));
  if (argc >= 4 && std::strcmp(argv[1], "onset") == 0)
    return onset(argv[2], std::atof(argv[3]), argc > 4 ? std::atof(argv[4]) : 0.02);
  std::fprintf(stderr, "usage: sink_clock record PREFIX RATE CHANNELS | onset PREFIX AFTER_S [LEVEL]\n");
  return 2;
}
