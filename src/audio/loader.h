#pragma once
// The track loader: one detached thread per load decodes a file into deck
// samples, builds the waveform overview and the beat grid, and reports
// everything as AudioStatus messages. It shares no memory with other threads.
#include <cstdint>
#include <string>

#include "audio/messages.h"
#include "util/channel.h"

namespace tavrin {

// Starts a detached loader thread. False when the thread cannot be started
// (the deck then stays empty).
bool start_loader(Sender<AudioStatus> status_tx, std::string path, uint64_t generation, DeckId deck);

}  // namespace tavrin
