#include "audio/cues.h"

#include <algorithm>

namespace tavrin {

uint64_t snap_to_beat(const std::vector<uint64_t>& beats, uint64_t frame) {
  if (beats.size() < 2)
    return frame;  // one beat gives no spacing to measure "close" by
  // The beats on either side (at the ends, the outermost pair).
  auto after = std::lower_bound(beats.begin(), beats.end(), frame);
  if (after == beats.begin())
    ++after;
  if (after == beats.end())
    --after;
  const uint64_t lo = *(after - 1), hi = *after;
  if (hi <= lo)
    return frame;
  const uint64_t nearest = (frame <= lo || (frame < hi && frame - lo <= hi - frame)) ? lo : hi;
  const uint64_t distance = frame > nearest ? frame - nearest : nearest - frame;
  return static_cast<double>(distance) <= CUE_SNAP_BEATS * static_cast<double>(hi - lo) ? nearest : frame;
}

void report_cue_points(CommandContext& ctx, SharedDeck& d) {
  status::CuePoints points{};
  {
    std::lock_guard lock(d.mu);
    points = status::CuePoints{d.state.deck, d.state.generation, d.state.cue, d.state.hot_cues};
  }
  ctx.status_tx.send(points);
}

void set_cue(CommandContext& ctx, SharedDeck& d) {
  {
    // The frame the DJ hears now, not the one the stretcher reads.
    std::lock_guard lock(d.mu);
    d.state.cue = snap_to_beat(d.state.beats, d.state.heard_position());
  }
  report_cue_points(ctx, d);
}

void hot_cue(CommandContext& ctx, SharedDeck& d, uint8_t slot) {
  if (slot >= HOT_CUE_COUNT)
    return;
  // Hot cues are written only on this thread: read unlocked.
  const std::optional<uint64_t> target = d.state.hot_cues[slot];
  if (!target) {
    {
      std::lock_guard lock(d.mu);
      d.state.hot_cues[slot] = snap_to_beat(d.state.beats, d.state.heard_position());
    }
    report_cue_points(ctx, d);
    return;
  }
  // As GotoCue: the start is primed first, so the cue frame is heard at once
  // and a playing deck goes on playing from it.
  Primed p = prime_spare(d, *target);
  {
    std::lock_guard lock(d.mu);
    jump_to(d.state, *target, p);
  }
  keep_spare(d, p);
}

void clear_hot_cue(CommandContext& ctx, SharedDeck& d, uint8_t slot) {
  if (slot >= HOT_CUE_COUNT)
    return;
  {
    std::lock_guard lock(d.mu);
    d.state.hot_cues[slot].reset();
  }
  report_cue_points(ctx, d);
}

}  // namespace tavrin
