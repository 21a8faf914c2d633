#pragma once
// AudioEngine: the controller's handle on the engine — the command sender,
// the status receiver and the four decks' shared DeckParams.
// Owned by the controller (main thread).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/messages.h"
#include "dsp/deck_params.h"
#include "util/channel.h"
#include "util/error.h"

namespace tavrin {

// Whether the decks reach the sound server: Starting until the first
// attempt, then Up, NoServer (never reached it) or Lost (reached it, then
// lost it; stays so until it is back). Written by the engine thread, read by
// the controller.
enum class SoundLink : uint8_t { Starting, Up, NoServer, Lost };
using SoundLinkCell = std::shared_ptr<std::atomic<SoundLink>>;

// How long the engine waits between two attempts to reach the server.
inline constexpr auto SERVER_RETRY_INTERVAL = std::chrono::seconds(2);

struct AudioEngine {
  Sender<AudioCmd> cmd_tx;
  Receiver<AudioStatus> status_rx;
  std::array<DeckParamsHandle, DECK_COUNT> params;
  SoundLinkCell link = std::make_shared<std::atomic<SoundLink>>(SoundLink::Starting);

  // Creates the channels and the DeckParams and starts the detached thread
  // "audio-engine", which starts the command thread (loads work without a
  // server) and then keeps the decks' streams on the server, reaching it
  // again every SERVER_RETRY_INTERVAL while it is missing. Fails only when
  // the thread cannot be started.
  static Result<AudioEngine> create();
};

}  // namespace tavrin
