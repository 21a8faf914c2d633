#pragma once
// Pieces of the track loader shared by its source files and its tests.
// Everything here runs on one loader thread and belongs to one load.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/messages.h"

struct AVFormatContext;
struct AVStream;
struct AVFrame;
struct AVChannelLayout;

namespace tavrin::loader {

inline constexpr uint32_t BLOCK_FRAMES = 4096;  // frames per overview point
inline constexpr size_t CHUNK_POINTS = 64;      // overview points per chunk
inline constexpr uint64_t CHUNK_FRAMES = uint64_t{BLOCK_FRAMES} * CHUNK_POINTS;
inline constexpr uint32_t DEFAULT_RATE_HZ = 44100;
inline constexpr uint32_t ANALYSIS_SECONDS = 60;
inline constexpr size_t ANALYSIS_RESERVE_MAX = 2'700'000;
// Largest sample magnitude a deck is given. A damaged file can decode to
// anything up to 1e300; beyond this the deck's limiter has nothing left to
// save, and a float cannot even hold it.
inline constexpr double MAX_SAMPLE = 4.0;

// One decoded value as a deck sample: a non-finite value becomes 0, a finite
// one is clamped to +-MAX_SAMPLE while still a double.
float deck_sample(double v);

// How much of one source channel goes to the left and to the right.
struct StereoWeight {
  double left = 0.0, right = 0.0;
};
// The standard downmix of `layout` (`channels` channels; an unknown order is
// read as the usual layout for that count): fronts to their side, centre and
// surrounds at -3 dB, the effects channel left out.
std::vector<StereoWeight> downmix_weights(const AVChannelLayout& layout, int channels);

// Appends the frame's audio to `out` as interleaved stereo deck samples: mono
// to both sides, two channels as they are, more through the downmix. False
// for a sample format that cannot be read (nothing is appended).
bool append_stereo(const AVFrame& frame, std::vector<float>& out);

// The last normal component of `path` as text (bytes that are not UTF-8 as
// U+FFFD); "unknown" when there is none.
std::string track_name(std::string_view path);

// The extension of the last component ("" when there is none): the text after
// the last '.', unless the name is ".." or its only dot is the first character.
std::string extension_hint(std::string_view path);

bool is_valid_utf8(std::string_view s);
// Invalid byte sequences become U+FFFD, so tag text is always UTF-8.
std::string to_valid_utf8(std::string_view s);

// RBJ cookbook biquad run in direct form 1 in single precision. A filter whose
// frequency the sample rate cannot carry is disabled and outputs 0.
class Biquad {
 public:
  Biquad() = default;  // disabled
  Biquad(float b0, float b1, float b2, float a0, float a1, float a2);
  static Biquad low_pass(float freq_hz, float rate_hz, float q);
  static Biquad band_pass(float freq_hz, float rate_hz, float q);  // constant skirt gain
  static Biquad high_pass(float freq_hz, float rate_hz, float q);

  bool enabled() const { return enabled_; }

  float process(float x) {
    float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  bool enabled_ = false;
  float b0_ = 0, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// The three-band waveform overview, built one mono frame at a time: each point
// holds the square roots of the band filters' largest absolute outputs over
// one block of BLOCK_FRAMES frames.
class OverviewBuilder {
 public:
  explicit OverviewBuilder(uint32_t rate_hz);

  // Feeds one frame; appends a point to `out` when a block completes.
  void push(float mono, std::vector<OverviewPoint>& out) {
    float l = std::fabs(low_.process(mono));
    float m = std::fabs(mid_.process(mono));
    float h = std::fabs(high_.process(mono));
    if (l > peak_low_)
      peak_low_ = l;
    if (m > peak_mid_)
      peak_mid_ = m;
    if (h > peak_high_)
      peak_high_ = h;
    if (++block_frames_ == BLOCK_FRAMES)
      emit(out);
  }

  // Appends the point of a partial last block, if any.
  void finish(std::vector<OverviewPoint>& out) {
    if (block_frames_ > 0)
      emit(out);
  }

 private:
  void emit(std::vector<OverviewPoint>& out);

  Biquad low_, mid_, high_;
  float peak_low_ = 0, peak_mid_ = 0, peak_high_ = 0;
  uint32_t block_frames_ = 0;
};

struct TrackTags {
  std::optional<std::string> artist;
  std::optional<std::string> album;
};

// Tags as TagLib reads them from the open, read-only descriptor `fd` (the
// one the audio is decoded from; `path` only names the file type); nullopt
// when TagLib does not know the file or finds none of the tags we show.
// The file is never opened again by name and never written.
std::optional<TrackTags> read_taglib_tags(int fd, const std::string& path);

// Tags from FFmpeg's container metadata, then the stream's own (Ogg keeps its
// comments per stream).
TrackTags read_ffmpeg_tags(const AVFormatContext* format, const AVStream* stream);

// Routes FFmpeg's and TagLib's diagnostics into our log (target "ffmpeg" /
// "taglib") so that nothing reaches the terminal. Idempotent, thread-safe.
void route_library_logs();

}  // namespace tavrin::loader
