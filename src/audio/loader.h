#pragma once
// The track loader: one detached thread per load decodes a file into deck
// samples, builds the waveform overview and the beat grid, and reports
// everything as AudioStatus messages. It shares no memory with other threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/messages.h"
#include "util/channel.h"
#include "util/error.h"

namespace tavrin {

// Raised by the command thread when a newer load for the same deck starts:
// the superseded loader stops at its next packet, sends nothing more and
// frees what it holds.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Starts a detached loader thread. False when the thread cannot be started
// (the deck then stays empty).
bool start_loader(Sender<AudioStatus> status_tx, std::string path, uint64_t generation, DeckId deck, CancelFlag cancel);

// The loader thread's body, run on the calling thread: sends TrackInfo, the
// WaveformChunk/SamplesChunk pairs, LoadFinished and BeatsDetected for a good
// load. An error is returned for the caller to report as LoadError; when it
// comes after frames were decoded, LoadFinished for those frames has already
// gone out, so the deck plays what there is and ends there. Once `cancel`
// is raised it returns success without sending anything further.
Result<void> decode_file_streaming(const std::string& path,
                                   uint64_t generation,
                                   DeckId deck,
                                   Sender<AudioStatus>& status_tx,
                                   const std::atomic<bool>* cancel = nullptr);

// Sends FFmpeg's and TagLib's diagnostics to our log instead of the terminal.
// Loads call it themselves; main may call it earlier. Idempotent.
void route_decoder_logs();

}  // namespace tavrin
