#pragma once
// Where a beat loop lies in a track: pure arithmetic over the beat grid, used
// by the command thread when a loop is set or changes length.
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/deck_state.h"

namespace tavrin {

// Loop lengths the controller offers, in beats (a quarter beat to eight bars).
inline constexpr float LOOP_BEATS_MIN = 0.25f;
inline constexpr float LOOP_BEATS_MAX = 32.0f;
inline constexpr float LOOP_BEATS_DEFAULT = 4.0f;
// Without a grid a loop "beat" is half a second, so the default loop is 2 s.
inline constexpr double LOOP_SECONDS_PER_BEAT = 0.5;

struct LoopRequest {
  float beats = LOOP_BEATS_DEFAULT;  // wanted length, clamped to the limits
  uint64_t heard = 0;                // the deck's heard position
  uint64_t track_frames = 0;         // frames loaded so far
  bool track_complete = false;       // the whole track is loaded
  uint32_t sample_rate = DEFAULT_TRACK_RATE_HZ;
};

// The loop for `req` given the one in `current`: an active loop keeps its
// start and takes the new length; otherwise the loop starts on the grid's
// beat at or before the heard position (at the heard position without a
// grid). With a grid the end is counted in the grid's own beats (so a whole
// number of bars ends on a bar line whatever the tempo drift between beats);
// without, a beat is LOOP_SECONDS_PER_BEAT. A loop is cut at the end of a
// complete track; nothing when no loop of any length fits there.
std::optional<LoopRange> place_loop(const std::vector<uint64_t>& beats,
                                    const LoopRange& current,
                                    const LoopRequest& req);

// A grid position in beats (fractions between beats; extrapolated with the
// first or last interval outside the grid). Needs two beats or more.
double beat_coordinate(const std::vector<uint64_t>& beats, uint64_t frame);
// The frame at a grid position in beats (exactly the beat for whole numbers
// inside the grid; never before frame 0). Needs two beats or more.
uint64_t frame_at_beat(const std::vector<uint64_t>& beats, double coordinate);

}  // namespace tavrin
