#pragma once
// The engine's command thread: applies the controller's AudioCmd messages to
// the decks' DeckState, starts loaders and arms SyncPlay.
//
// Threads: everything here runs on the command thread (tests call handle_cmd
// directly). It holds at most one deck lock at a time, and only for O(1)
// work: all memory work on samples happens outside the lock.
#include <array>
#include <string>

#include "audio/deck_state.h"
#include "audio/loader.h"
#include "audio/messages.h"
#include "util/channel.h"

namespace tavrin {

// Starts a loader thread; false when the thread cannot be started.
using LoaderStart =
    bool (*)(Sender<AudioStatus> status_tx, std::string path, uint64_t generation, DeckId deck, CancelFlag cancel);

struct CommandContext {
  DeckList decks;
  DeckParamsList params;
  Sender<AudioStatus> status_tx;
  LoaderStart start_loader = nullptr;  // nullptr: the real track loader
  // Per deck, the cancel flag of its latest load (raised by the next Load).
  std::array<CancelFlag, DECK_COUNT> loader_cancel{};
};

// Applies one command. Blocks only on a deck lock and, for SyncPlay, on the
// status send.
void handle_cmd(CommandContext& ctx, AudioCmd command);

// The command loop: receive (blocking) and handle until the channel closes.
void run_command_loop(Receiver<AudioCmd>& rx, CommandContext& ctx);

// Starts the detached command thread. False when the thread cannot be started.
bool start_command_thread(Receiver<AudioCmd> rx, CommandContext ctx);

}  // namespace tavrin
