/*
 * Turns a requested loop length into start and end frames by converting the start to a beat
 * coordinate, adding the length there and converting back, with both conversions choosing their
 * interval the same way.
 */
#include "audio/loop.h"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

// The interval [beats[i], beats[i + 1]] that measures `coordinate` or `frame`:
// the first or last one outside the grid.
size_t interval_at(const std::vector<uint64_t>& beats, double index) {
  // Needs two beats or more: with fewer, the unsigned subtraction wraps round.
  const double last = static_cast<double>(beats.size() - 2);
  return static_cast<size_t>(std::clamp(std::floor(index), 0.0, last));
}

// A loop must hold at least a few milliseconds of audio to be heard as one.
constexpr uint64_t MIN_LOOP_FRAMES = 64;

}  // namespace

double beat_coordinate(const std::vector<uint64_t>& beats, uint64_t frame) {
  // A frame exactly on a beat belongs to the interval it opens. With beats 100, 200, 300, frame
  // 250 gives 1.5, and frame 50 gives -0.5.
  const auto after = std::upper_bound(beats.begin(), beats.end(), frame);
  const double at = static_cast<double>(after - beats.begin()) - 1.0;
  const size_t i = interval_at(beats, at);
  const double span = static_cast<double>(beats[i + 1]) - static_cast<double>(beats[i]);
  const double into = static_cast<double>(frame) - static_cast<double>(beats[i]);
  // Two equal beats make an empty interval, which must not be divided by.
  return static_cast<double>(i) + (span > 0.0 ? into / span : 0.0);
}

uint64_t frame_at_beat(const std::vector<uint64_t>& beats, double coordinate) {
  const size_t i = interval_at(beats, coordinate);
  const double span = static_cast<double>(beats[i + 1]) - static_cast<double>(beats[i]);
  const double frame = static_cast<double>(beats[i]) + (coordinate - static_cast<double>(i)) * span;
  return frame <= 0.0 ? 0 : static_cast<uint64_t>(std::llround(frame));
}

std::optional<LoopRange> place_loop(const std::vector<uint64_t>& beats,
                                    const LoopRange& current,
                                    const LoopRequest& req) {
  LoopRange loop;
  loop.active = true;
  loop.beats = std::clamp(req.beats, LOOP_BEATS_MIN, LOOP_BEATS_MAX);
  // NaN passes through the clamp and is the one value unequal to itself.
  if (!(req.beats == req.beats))
    loop.beats = LOOP_BEATS_DEFAULT;
  if (beats.size() >= 2) {
    // An active loop may start between beats, so its fraction is kept and the length counts from
    // there.
    const double first =
        current.active ? beat_coordinate(beats, current.start) : std::floor(beat_coordinate(beats, req.heard));
    loop.start = current.active ? current.start : frame_at_beat(beats, first);
    loop.end = frame_at_beat(beats, first + static_cast<double>(loop.beats));
  } else {
    loop.start = current.active ? current.start : req.heard;
    const double rate = req.sample_rate == 0 ? DEFAULT_TRACK_RATE_HZ : req.sample_rate;
    // Four beats at 48000 Hz give 4 * 0.5 * 48000 = 96000 frames.
    loop.end = loop.start + static_cast<uint64_t>(std::llround(loop.beats * LOOP_SECONDS_PER_BEAT * rate));
  }
  if (req.track_complete)
    loop.end = std::min(loop.end, req.track_frames);
  // Tested after the cut, which can leave the end before the start; adding avoids an unsigned
  // wrap.
  if (loop.end < loop.start + MIN_LOOP_FRAMES)
    return std::nullopt;
  return loop;
}

}  // namespace tavrin
