#pragma once
// DeckDsp: one deck's processing chain — time-stretch/pitch-shift (Rubber Band),
// low-pass + high-pass biquads driven by the bipolar cutoff (plus the SyncPlay
// bass cut), a stereo Schroeder reverb and the volume gain.
//
// Threads: built (and its stretcher pre-warmed) off the real-time thread;
// afterwards touched only by the deck's render callback under the deck lock.
// begin_buffer() and process() never allocate, lock or log.
#include <cstdint>

#include "dsp/deck_params.h"

namespace tavrin {

class DeckDsp {
 public:
  // Largest buffer rendered in one call; the render callback splits larger ones.
  static constexpr uint32_t MAX_BLOCK_FRAMES = 8192;
  // Highest track rate served at full speed (input buffers are sized for it).
  static constexpr uint32_t MAX_TRACK_RATE_HZ = 192000;

  DeckDsp();
  ~DeckDsp();
  DeckDsp(const DeckDsp&) = delete;
  DeckDsp& operator=(const DeckDsp&) = delete;

  // Once per buffer of n output frames (1..MAX_BLOCK_FRAMES): reads `params`
  // with their clamps, updates pitch/transposition (with the track-rate ratio),
  // cutoff smoothing, bass-cut weight and filter coefficients. Returns in_len,
  // the number of source frames to feed for this buffer: n x tempo x
  // (track_rate / 44100), with the fractional remainder carried to the next
  // buffer so the average speed is exact.
  uint32_t begin_buffer(const DeckParams& params, uint32_t n, uint32_t track_rate_hz);

  // Room for the in_len source frames of the current buffer (deinterleaved).
  float* input_left();
  float* input_right();

  // Stretches in_len input frames to exactly n output frames, runs filters,
  // reverb and volume, and writes n interleaved stereo frames to `out`.
  void process(uint32_t in_len, uint32_t n, float* out);

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace tavrin
