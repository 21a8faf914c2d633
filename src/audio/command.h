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

// A spare stretcher primed off the real-time thread at a target frame.
struct Primed {
  std::unique_ptr<dsp::StretchBridge> stretcher;
  uint64_t frames = 0;  // source frames it read from the target on
};

// Primes the deck's spare stretcher so that the deck, moved to `target`, is
// heard from that very frame (nothing when the deck has no samples yet or its
// spare is out). Reads the samples unlocked: only this thread writes them.
Primed prime_spare(SharedDeck& d, uint64_t target);
// Moves the deck to `target` with what prime_spare gave (deck lock held).
inline void jump_to(DeckState& s, uint64_t target, Primed& p) {
  jump_to(s, target, p.stretcher, p.frames);
}
// After unlocking: the stretcher left over (the one replaced, or the primed
// one when the jump did not happen) is the deck's next spare.
void keep_spare(SharedDeck& d, Primed& p);

// Applies one command. Blocks only on a deck lock and, for SyncPlay, on the
// status send.
void handle_cmd(CommandContext& ctx, AudioCmd command);

// The command loop: receive (blocking) and handle until the channel closes.
void run_command_loop(Receiver<AudioCmd>& rx, CommandContext& ctx);

// Starts the detached command thread. False when the thread cannot be started.
bool start_command_thread(Receiver<AudioCmd> rx, CommandContext ctx);

}  // namespace tavrin
