#pragma once
// SyncPlay arming: starts a stopped deck on the master's next bar line,
// tempo-matched, with its bass cut for the first bars. The firing happens in
// the slave's render callback (render.h).
//
// Threads: command thread only.
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/command.h"

namespace tavrin {

inline constexpr uint32_t BEATS_PER_BAR = 4;

// Master frame of the bar line `bars_ahead` bars on from `position` (the
// first bar line at or after it for bars_ahead <= 1). Bar lines are the beats
// with index 0, 4, 8, ... Nothing when the grid has no such bar line.
std::optional<uint64_t> find_bar_target(const std::vector<uint64_t>& beats, uint64_t position, uint32_t bars_ahead);

// Length of the slave's bass cut in 44100 Hz output frames (0 for 0 bars).
uint64_t bass_kill_length(uint32_t bass_kill_bars, float effective_master_bpm);

// Arms (or falls back to an immediate start of) cmd.deck.
void arm_sync_play(CommandContext& ctx, const cmd::SyncPlay& cmd);
// The same from the beat at or after the deck's heard position, without a
// bass cut.
void arm_sync_play_here(CommandContext& ctx, const cmd::SyncPlayHere& cmd);
// Calls off the deck's armed start (if any): the deck stays paused where it
// was to start, at the tempo it had before the arming.
void cancel_sync(SharedDeck& d);

// The master stopped moving (paused, stopped or reloaded): every deck armed
// on it starts now rather than wait for a bar line that will not come.
void start_slaves_now(CommandContext& ctx, DeckId master);

}  // namespace tavrin
