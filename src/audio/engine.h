#pragma once
// AudioEngine: the controller's handle on the engine — the command sender,
// the status receiver and the four decks' shared DeckParams.
// Owned by the controller (main thread).
#include <array>

#include "audio/messages.h"
#include "dsp/deck_params.h"
#include "util/channel.h"
#include "util/error.h"

namespace tavrin {

struct AudioEngine {
  Sender<AudioCmd> cmd_tx;
  Receiver<AudioStatus> status_rx;
  std::array<DeckParamsHandle, DECK_COUNT> params;

  // Creates the channels and the DeckParams and starts the detached thread
  // "audio-engine". Fails only when the thread cannot be started.
  static Result<AudioEngine> create();
};

}  // namespace tavrin
