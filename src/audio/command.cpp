#include "audio/command.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "audio/cues.h"
#include "audio/loader.h"
#include "audio/sync.h"
#include "dsp/stretch_bridge.h"
#include "util/log.h"

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::audio";

SharedDeck& deck_for(CommandContext& ctx, DeckId id) {
  return *ctx.decks[index_of(id)];
}

// For a deck that waits to start where it stands (after a load, or when no
// primed stretcher was ready): primes the start first, then runs `then`
// under the lock.
template <class Then>
void prime_idle_then(SharedDeck& d, Then then) {
  std::optional<uint64_t> target;
  {
    std::lock_guard lock(d.mu);
    if (d.state.discontinuous && !d.state.playing)
      target = d.state.position;
  }
  Primed p;
  if (target)
    p = prime_spare(d, *target);
  {
    std::lock_guard lock(d.mu);
    DeckState& s = d.state;
    if (target && p.stretcher && s.discontinuous && !s.playing && s.position == *target)
      jump_to(s, *target, p);
    then(s);
  }
  keep_spare(d, p);
}

void on_load(CommandContext& ctx, cmd::Load& c) {
  SharedDeck& d = deck_for(ctx, c.deck);
  uint64_t generation = 0;
  std::vector<uint64_t> old_beats;
  {
    std::lock_guard lock(d.mu);
    DeckState& s = d.state;
    s.samples.clear();
    s.playing = false;
    s.pending_play = false;
    s.load_finished = false;
    Primed none;
    jump_to(s, 0, none);
    s.cue = 0;
    s.hot_cues = {};
    // The old track's grid must not steer a SyncPlay of the new one.
    std::swap(s.beats, old_beats);
    s.bpm = 0.0f;
    generation = ++s.generation;
    s.params->nudge_frames.store(0, std::memory_order_relaxed);
  }
  // The old track's memory goes back to the system only now, outside the lock.
  d.state.samples.release_cleared();
  old_beats = {};
  start_slaves_now(ctx, c.deck);

  // A loader still busy with this deck's previous track stops at its next
  // packet instead of decoding a track nobody will hear.
  CancelFlag& cancel = ctx.loader_cancel[index_of(c.deck)];
  if (cancel)
    cancel->store(true);
  cancel = std::make_shared<std::atomic<bool>>(false);

  LoaderStart start = ctx.start_loader ? ctx.start_loader : &start_loader;
  if (!start(ctx.status_tx, c.path, generation, c.deck, cancel)) {
    log::error(TARGET, "Cannot start the loader for deck {}", deck_letter(c.deck));
    ctx.status_tx.send(status::LoadError{c.deck, generation, "cannot start the loader thread"});
  }
}

void on_append(CommandContext& ctx, cmd::AppendSamples& c) {
  SharedDeck& d = deck_for(ctx, c.deck);
  // `generation` is written only on this thread, so it can be read unlocked;
  // a stale chunk is then freed here, outside the lock.
  if (c.generation != d.state.generation)
    return;

  SampleStore::Staged staged = d.state.samples.stage(std::move(c.samples));
  bool was_empty = false;
  {
    std::lock_guard lock(d.mu);
    DeckState& s = d.state;
    was_empty = s.samples.empty();
    s.samples.publish(staged);
    if (c.sample_rate > 0)
      s.sample_rate = c.sample_rate;
  }
  // The first chunk: prime the start before a pending play begins, so even
  // Play pressed during loading is heard from the deck's first frame.
  if (was_empty && !d.state.samples.empty()) {
    prime_idle_then(d, [](DeckState& s) {
      if (s.pending_play) {
        s.playing = true;
        s.pending_play = false;
      }
    });
  }
  // `staged` frees a replaced index table here, after unlocking.
}

void on_seek(SharedDeck& d, float fraction) {
  // The loaded frames are written only on this thread: read unlocked.
  const uint64_t frames = d.state.samples.frames();
  const float f = clamp_control(fraction, 0.0f, 1.0f);  // NaN gives 0
  const uint64_t target = std::min(static_cast<uint64_t>(static_cast<float>(frames) * f), frames);
  Primed p = prime_spare(d, target);
  {
    std::lock_guard lock(d.mu);
    jump_to(d.state, target, p);
  }
  keep_spare(d, p);
}

void on_goto_cue(SharedDeck& d) {
  const uint64_t target = d.state.cue;  // written only on this thread
  Primed p = prime_spare(d, target);
  {
    std::lock_guard lock(d.mu);
    jump_to(d.state, target, p);
  }
  keep_spare(d, p);
}

void on_stop(CommandContext& ctx, SharedDeck& d, DeckId id) {
  Primed p = prime_spare(d, 0);
  {
    std::lock_guard lock(d.mu);
    DeckState& s = d.state;
    s.playing = false;
    s.pending_play = false;
    if (s.sync) {
      // A cancelled arm gives the deck back the tempo it had before.
      s.params->tempo.store(s.sync->tempo_before);
      s.sync.reset();
    }
    jump_to(s, 0, p);
    s.params->nudge_frames.store(0, std::memory_order_relaxed);
  }
  keep_spare(d, p);
  start_slaves_now(ctx, id);
}

void on_set_beats(SharedDeck& d, cmd::SetBeats& c) {
  // The grid of a superseded load must not land on the new track.
  if (c.generation != d.state.generation)
    return;
  {
    std::lock_guard lock(d.mu);
    d.state.bpm = c.bpm;
    std::swap(d.state.beats, c.beats);
  }
  // The replaced list leaves with `c`, outside the lock.
}

// The stand-by stretcher is built here, outside the lock (tens to hundreds
// of milliseconds of work); only the hand-over happens under it. The
// poisoned stretcher it replaces is freed after unlocking.
void renew_stretcher(SharedDeck& d) {
  std::unique_ptr<DeckDsp::Stretcher> retired;
  bool wanted = false;
  {
    std::lock_guard lock(d.mu);
    retired = d.state.dsp->take_retired_stretcher();
    wanted = d.state.dsp->wants_spare_stretcher();
  }
  if (!wanted)
    return;
  std::unique_ptr<DeckDsp::Stretcher> fresh = d.state.dsp->build_spare_stretcher();
  std::unique_ptr<DeckDsp::Stretcher> unused;  // when another renewal was quicker
  {
    std::lock_guard lock(d.mu);
    unused = d.state.dsp->give_spare_stretcher(std::move(fresh));
  }
}

// The spare for primed starts goes missing only when the chain's stretcher
// had gone non-finite as a primed one was swapped in: build another, so
// starts are primed again. (Command thread only: it alone writes `spare`.)
void refill_priming_spare(SharedDeck& d) {
  if (!d.state.spare)
    d.state.spare = d.state.dsp->make_spare_stretcher();
}

}  // namespace

Primed prime_spare(SharedDeck& d, uint64_t target) {
  // samples, sample_rate and spare are written only on this thread.
  DeckState& s = d.state;
  Primed p;
  if (!s.spare || s.samples.empty())
    return p;
  p.stretcher = std::move(s.spare);
  p.frames = DeckDsp::prime_stretcher(*p.stretcher, SampleSource(s.samples), target, *s.params, s.sample_rate);
  return p;
}

void keep_spare(SharedDeck& d, Primed& p) {
  if (p.stretcher)
    d.state.spare = std::move(p.stretcher);
}

void handle_cmd(CommandContext& ctx, AudioCmd command) {
  // The controller names only the four decks; anything else is dropped.
  if (index_of(deck_of(command)) >= DECK_COUNT)
    return;
  if (auto* s = std::get_if<cmd::SyncPlay>(&command); s && index_of(s->master) >= DECK_COUNT)
    return;
  if (auto* s = std::get_if<cmd::SyncPlayHere>(&command); s && index_of(s->master) >= DECK_COUNT)
    return;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        SharedDeck& d = deck_for(ctx, c.deck);
        if constexpr (std::is_same_v<T, cmd::Load>) {
          on_load(ctx, c);
        } else if constexpr (std::is_same_v<T, cmd::Play>) {
          prime_idle_then(d, [](DeckState& s) { play_now(s); });
        } else if constexpr (std::is_same_v<T, cmd::Pause>) {
          {
            std::lock_guard lock(d.mu);
            d.state.playing = false;
            d.state.pending_play = false;
          }
          start_slaves_now(ctx, c.deck);
        } else if constexpr (std::is_same_v<T, cmd::Stop>) {
          on_stop(ctx, d, c.deck);
        } else if constexpr (std::is_same_v<T, cmd::Seek>) {
          on_seek(d, c.fraction);
        } else if constexpr (std::is_same_v<T, cmd::SetCue>) {
          set_cue(ctx, d);
        } else if constexpr (std::is_same_v<T, cmd::GotoCue>) {
          on_goto_cue(d);
        } else if constexpr (std::is_same_v<T, cmd::AppendSamples>) {
          on_append(ctx, c);
        } else if constexpr (std::is_same_v<T, cmd::LoadFinished>) {
          std::lock_guard lock(d.mu);
          if (c.generation == d.state.generation)
            d.state.load_finished = true;
        } else if constexpr (std::is_same_v<T, cmd::SetBeats>) {
          on_set_beats(d, c);
        } else if constexpr (std::is_same_v<T, cmd::SyncPlay>) {
          arm_sync_play(ctx, c);
        } else if constexpr (std::is_same_v<T, cmd::RenewStretcher>) {
          renew_stretcher(d);
          refill_priming_spare(d);
        } else if constexpr (std::is_same_v<T, cmd::HotCue>) {
          hot_cue(ctx, d, c.slot);
        } else if constexpr (std::is_same_v<T, cmd::ClearHotCue>) {
          clear_hot_cue(ctx, d, c.slot);
        } else if constexpr (std::is_same_v<T, cmd::SyncPlayHere>) {
          arm_sync_play_here(ctx, c);
        } else if constexpr (std::is_same_v<T, cmd::CancelSync>) {
          cancel_sync(d);
        }
      },
      command);
  // The command, with whatever buffers it still owns, is destroyed here,
  // after every lock has been released.
}

void run_command_loop(Receiver<AudioCmd>& rx, CommandContext& ctx) {
  while (auto c = rx.recv())
    handle_cmd(ctx, std::move(*c));
}

bool start_command_thread(Receiver<AudioCmd> rx, CommandContext ctx) {
  // The decks' stand-by stretchers are built on a helper of their own, so
  // neither the streams nor the first commands wait for them.
  try {
    std::thread([decks = ctx.decks]() {
      for (const DeckHandle& d : decks) {
        if (d)
          renew_stretcher(*d);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without stand-bys a poisoned stretcher silences its deck until the
    // first RenewStretcher; nothing else changes.
  }
  try {
    std::thread t([rx = std::move(rx), ctx = std::move(ctx)]() mutable { run_command_loop(rx, ctx); });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tavrin
