#pragma once
// Beat grid and tempo detection over a mono block of decoded audio.
//
// Threads: pure functions with no shared state besides the FFT plan, which is
// created once under a process-wide lock and then only read; any number of
// loader threads may call these at the same time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace beatgrid {

// Beat positions in frames from the start of the track, ascending, and the
// tempo in beats per minute. An empty grid (no beats, bpm 0) means no steady
// beat was found.
struct BeatGrid {
  std::vector<uint64_t> beats;
  double bpm = 0.0;
};

// Finds the tempo and the beat positions in mono samples (one float per frame).
// Input shorter than one analysis frame, silence, a steady tone or noise give
// an empty grid.
BeatGrid detect_beat_grid(std::span<const float> samples, uint32_t sample_rate);

// Band levels of a whole track in blocks of 64 frames, fed frame by frame
// while the track is decoded (two biquads per frame), so that the whole track
// can be analysed without keeping a mono copy of it.
//
// Threads: one owner at a time (the loader thread that feeds it).
class TrackEnvelope {
 public:
  static constexpr std::size_t BLOCK_FRAMES = 64;

  explicit TrackEnvelope(uint32_t sample_rate);

  void push(float mono) {
    float low = low_filter_.process(mono);
    float upper = upper_filter_.process(mono);
    float mid = mid_filter_.process(snare_filter_.process(upper));
    float high = high_filter_.process(high_filter2_.process(upper));
    low_sum_ += low * low;
    upper_sum_ += upper * upper;
    mid_sum_ += mid * mid;
    high_sum_ += high * high;
    if (++fill_ == BLOCK_FRAMES)
      close_block();
  }
  void push(std::span<const float> mono) {
    for (float x : mono)
      push(x);
  }

  uint32_t sample_rate() const { return sample_rate_; }
  // Mean square per whole block of the low band (below about 120 Hz) and of
  // the band above the bass (above about 200 Hz).
  std::span<const float> low() const { return low_; }
  std::span<const float> upper() const { return upper_; }
  // The upper band from about 400 Hz to 2 kHz: a snare's body, little of a hat
  // and little of a kick.
  std::span<const float> mid() const { return mid_; }
  // The band above about 2 kHz: a clap's or snare's crack, and the hats.
  std::span<const float> high() const { return high_; }
  uint64_t frames() const { return low_.size() * BLOCK_FRAMES + fill_; }

 private:
  struct Biquad {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    float process(float x) {
      float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  void close_block();

  uint32_t sample_rate_;
  Biquad low_filter_, upper_filter_, mid_filter_, snare_filter_, high_filter_, high_filter2_;
  float low_sum_ = 0.0f, upper_sum_ = 0.0f, mid_sum_ = 0.0f, high_sum_ = 0.0f;
  std::size_t fill_ = 0;
  std::vector<float> low_, upper_, mid_, high_;
};

// The grid fitted over everything the envelope holds, starting from a grid
// found on part of it (its beat period is the starting point): beats on the
// attacks, on the beat rather than the off-beat, one steady period and phase
// for a steady track, and beats that follow the music where its tempo moves.
// BPM is the tempo at the start, folded into [100, 200). A grid with fewer
// than two beats comes back as it is.
BeatGrid fit_whole_track(const TrackEnvelope& envelope, const BeatGrid& first);

// Extends the grid forward with its own period and phase so that it covers
// frames up to total_frames (the whole decoded track). Beats already in the
// grid are kept; an empty grid or a grid of fewer than two beats is left as it is.
void extend_beat_grid(BeatGrid& grid, uint64_t total_frames);

}  // namespace beatgrid
