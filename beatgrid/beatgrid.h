#pragma once
// Beat grid and tempo detection over a mono block of decoded audio.
//
// Threads: pure functions with no shared state besides the FFT plan, which is
// created once under a process-wide lock and then only read; any number of
// loader threads may call these at the same time.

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

// Extends the grid forward with its own period and phase so that it covers
// frames up to total_frames (the whole decoded track). Beats already in the
// grid are kept; an empty grid or a grid of fewer than two beats is left as it is.
void extend_beat_grid(BeatGrid& grid, uint64_t total_frames);

}  // namespace beatgrid
