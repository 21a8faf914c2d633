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

// Fills `out` with n interleaved stereo frames of `deck` at 44100 Hz, moves
// the play position, fires an armed synchronised start, counts down the bass
// cut and offers SyncStarted, Vu, Ended and Position on `status_tx` without
// waiting. `params` holds all four decks' DeckParams (an armed deck watches
// its master's published position). Buffers larger than
// DeckDsp::MAX_BLOCK_FRAMES are processed in pieces.
void render_deck(SharedDeck& deck,
                 const DeckParamsList& params,
                 Sender<AudioStatus>& status_tx,
                 float* out,
                 uint32_t n,
                 Clock::time_point now);

}  // namespace tavrin
