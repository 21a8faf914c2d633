/*
 * Loads the whole file into memory, walks its chunks and leaves the sample rate and one averaged
 * value per frame in the caller's struct. The format chunk has to come before the samples, since
 * the data branch decodes with its fields and ends the walk. Use the struct only after a true
 * result: a failed read may already have set the rate or resized the samples.
 */
#pragma once
// Reads the WAV files the whole-program tests make and record: 16-bit PCM or
// 32-bit float, any channel count, mixed to mono.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace wav_file {

struct Wav {
  uint32_t rate = 0;
  std::vector<double> mono;
};

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// False when the file is missing, not a WAV, or in another sample format.
inline bool read(const char* path, Wav& out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), {});
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return false;
  uint16_t format = 0, channels = 0, bits = 0;
  for (size_t pos = 12; pos + 8 <= d.size();) {
    const uint32_t size = get<uint32_t>(d.data() + pos + 4);
    const char* body = d.data() + pos + 8;
    // Limits a declared length to what the file holds: 1000 declared with 600 bytes left gives
    // 600.
    const size_t avail = std::min<size_t>(size, d.size() - pos - 8);
    if (std::memcmp(d.data() + pos, "fmt ", 4) == 0 && avail >= 16) {
      format = get<uint16_t>(body);
      channels = get<uint16_t>(body + 2);
      out.rate = get<uint32_t>(body + 4);
      bits = get<uint16_t>(body + 14);
      if (format == 0xFFFE && avail >= 26)
        format = get<uint16_t>(body + 24);
    } else if (std::memcmp(d.data() + pos, "data", 4) == 0 && channels > 0 && bits >= 8) {
      const size_t width = bits / 8;
      const size_t frames = avail / (width * channels);
      out.mono.resize(frames);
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
        // Averaged, not summed, so 0.5 and 0.1 give 0.3 and the mix stays within the channels' own
        // range.
        out.mono[i] = sum / channels;
      }
      return out.rate > 0;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace wav_file
