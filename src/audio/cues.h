#pragma once
// The cue and the hot cues of a deck: setting them where the deck is heard
// (snapped to the beat grid when close to a beat), jumping to them, clearing
// them, and telling the controller what they are now.
//
// Threads: snap_to_beat anywhere; the rest on the command thread.
#include <cstdint>
#include <vector>

#include "audio/command.h"

namespace tavrin {

// A cue this close to a beat, in beats, lands on it.
inline constexpr double CUE_SNAP_BEATS = 1.0 / 8.0;

// `frame` moved to the nearest beat of `beats` (ascending) when it lies within
// CUE_SNAP_BEATS of a beat's spacing there; otherwise `frame` as it is.
uint64_t snap_to_beat(const std::vector<uint64_t>& beats, uint64_t frame);

// The cue at the heard position, snapped.
void set_cue(CommandContext& ctx, SharedDeck& d);
// Jumps to hot cue `slot` when it is set (a playing deck plays on from it),
// else sets it at the heard position, snapped. Slots past the last are dropped.
void hot_cue(CommandContext& ctx, SharedDeck& d, uint8_t slot);
void clear_hot_cue(CommandContext& ctx, SharedDeck& d, uint8_t slot);
// Sends the deck's cue points to the controller (deck lock NOT held).
void report_cue_points(CommandContext& ctx, SharedDeck& d);

}  // namespace tavrin
