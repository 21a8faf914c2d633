#pragma once
// The per-buffer fill of one deck, a plain function over its DeckState so
// that tests and benchmarks can drive it without a sound server; the
// PipeWire `process` handler is a thin adapter around it.
//
// Threads: PipeWire's real-time data thread. Takes only its own deck's mutex;
// never allocates, frees, logs or waits on a channel.
#include <cstdint>

#include "audio/deck_state.h"
#include "audio/messages.h"
#include "util/channel.h"

namespace tavrin {

// Level meter updates are rate-limited to one per this interval per deck.
inline constexpr auto VU_INTERVAL = std::chrono::milliseconds(16);

// Where this buffer sits on the graph's clock, which every deck follows.
struct RenderClock {
  // The graph clock at the buffer's first frame, in 44100 Hz output frames.
  uint64_t frames = 0;
  // Output frames of graph cycles that went by since this deck's previous
  // buffer without it being called: a playing deck moves on by them.
  uint64_t missed_frames = 0;
};

// What the caller reports off the real-time thread.
struct RenderReport {
  uint64_t skipped_frames = 0;     // track frames skipped to make up missed cycles
  bool forced_sync_start = false;  // an armed start fired because its master had ended
};

// Fills `out` with n interleaved stereo frames of `deck` at 44100 Hz, moves
// the play position, fires an armed synchronised start at the frame of the
// buffer where the master's heard position reaches the bar line, counts down
// the bass cut and offers SyncStarted, Vu, Ended and Position on `status_tx`
// without waiting. `params` holds all four decks' DeckParams (an armed deck
// watches its master's). Buffers larger than DeckDsp::MAX_BLOCK_FRAMES are
// processed in pieces.
RenderReport render_deck(SharedDeck& deck,
                         const DeckParamsList& params,
                         Sender<AudioStatus>& status_tx,
                         float* out,
                         uint32_t n,
                         Clock::time_point now,
                         const RenderClock& clock = {});

// Track frames a deck moves per output frame at its tempo (times
// `speed_factor`, within the tempo range) and track rate.
double deck_speed(const DeckState& s, double speed_factor = 1.0);

}  // namespace tavrin
