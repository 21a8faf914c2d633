#pragma once
// DeckState: one deck's playback state behind the deck's mutex, shared by the
// command thread (short updates) and the deck's render callback (one whole
// buffer at a time on PipeWire's real-time thread).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/messages.h"
#include "deck_id.h"
#include "dsp/deck_dsp.h"
#include "dsp/deck_params.h"

namespace tavrin {

using DeckParamsList = std::array<DeckParamsHandle, DECK_COUNT>;
using Clock = std::chrono::steady_clock;

// One published chunk of a deck's track (points into a buffer the store owns).
struct ChunkRef {
  uint64_t start_frame;
  uint64_t frames;
  const float* data;
};

// A deck's decoded track: the chunk buffers moved in from the loader, kept as
// they came (never copied) and found again by bisection over their start frames.
//
// The render callback reads only the published prefix, under the deck lock.
// Every memory operation (storing a chunk, growing the index table, freeing
// chunks) happens on the command thread outside the lock: a copy or even the
// page faults of fresh memory under the lock would silence all four decks,
// which render on one real-time thread. The lock only guards the publication.
//
// Threads: command thread writes (stage/publish/clear); render callback reads.
class SampleStore {
 public:
  // Initial room in the index table: about 66 minutes of 262144-frame chunks.
  static constexpr size_t INITIAL_TABLE_CAPACITY = 1024;

  // Memory work for one append, done outside the lock. Destroying it (after
  // unlocking) frees a replaced index table.
  struct Staged {
    uint64_t frames = 0;
    std::unique_ptr<ChunkRef[]> new_table;
    size_t new_capacity = 0;
    std::unique_ptr<ChunkRef[]> old_table;
  };

  SampleStore();

  // --- command thread, deck lock NOT held ---
  // Takes ownership of `chunk` (interleaved stereo; a trailing odd sample is
  // ignored) and prepares its index entry.
  Staged stage(std::vector<float> chunk);
  // Frees the chunks left behind by clear(); call after unlocking.
  void release_cleared();

  // --- command thread, deck lock held: O(1), no allocation, no free ---
  void publish(Staged& staged);
  // Empties the published track. The chunk memory is released later by release_cleared().
  void clear();

  // --- either side, deck lock held ---
  uint64_t frames() const { return frames_; }
  bool empty() const { return frames_ == 0; }

  // Deinterleaves `count` frames starting at `from` (which must be within
  // the published frames) into `left` and `right`. Frames past the end are
  // not touched. Returns the number of frames copied.
  uint64_t read(uint64_t from, uint64_t count, float* left, float* right) const;

 private:
  size_t find_chunk(uint64_t frame) const;

  // Owner of the chunk buffers; touched only by the command thread.
  std::vector<std::vector<float>> owned_;

  // Published index: entries [0, count_) are read by the render callback.
  std::unique_ptr<ChunkRef[]> table_;
  size_t capacity_ = 0;
  size_t count_ = 0;
  uint64_t frames_ = 0;
};

// Priming reads the track through this: frames outside what is loaded are silence.
// Command thread only (the store is written only there, so it reads unlocked).
class SampleSource final : public dsp::StretchBridge::Source {
 public:
  explicit SampleSource(const SampleStore& store) : store_(store) {}
  void read(int64_t from, uint32_t count, float* left, float* right) const override;

 private:
  const SampleStore& store_;
};

// A synchronised start armed by SyncPlay: when the master's heard position
// reaches master_frame, the deck starts playing from start_frame.
struct SyncArm {
  size_t master = 0;
  uint64_t master_frame = 0;
  uint64_t start_frame = 0;
  uint64_t bass_kill_frames = 0;  // output frames at 44100 Hz
  // The slave's tempo before the arming matched it, for a cancelled arm.
  float tempo_before = 1.0f;
  // The master's end count at arming: a master that ends by itself after
  // that never reaches the bar line.
  uint64_t master_ends = 0;
  bool operator==(const SyncArm&) const = default;
};

inline constexpr uint32_t DEFAULT_TRACK_RATE_HZ = 44100;

struct DeckState {
  // `chain` is the deck's DSP chain (built off the real-time thread).
  DeckState(DeckId deck_id, DeckParamsHandle deck_params, std::unique_ptr<DeckDsp> chain);

  std::optional<SyncArm> sync;
  SampleStore samples;
  std::vector<uint64_t> beats;
  std::unique_ptr<DeckDsp> dsp;
  Clock::time_point last_vu;
  DeckParamsHandle params;
  uint64_t generation = 0;
  uint64_t position = 0;
  uint64_t cue = 0;
  float bpm = 0.0f;
  bool playing = false;
  bool pending_play = false;
  bool load_finished = true;
  // The position jumped (Stop, Seek, GotoCue, Load, an armed start firing):
  // the stretcher still holds audio of the old place, which the render drops
  // before it next plays. Pause leaves it clear, so resuming is seamless.
  // A new deck starts wherever its first track does.
  bool discontinuous = true;
  DeckId deck;
  // Output frames rendered past the end of a finished track, while the
  // stretcher gives out the last frames it holds.
  uint64_t tail_frames = 0;
  // Rate of the loaded track; set by the first chunk of each load.
  uint32_t sample_rate = DEFAULT_TRACK_RATE_HZ;
  // Set when the chain's stretcher was primed (off the real-time thread) so
  // that its next output frame is this source frame; cleared once the deck
  // renders from it or jumps elsewhere.
  std::optional<uint64_t> ready_at;
  // The frame of the last jump, moved on by frames skipped since: the heard
  // position is this plus what the stretcher has given out since.
  uint64_t heard_base = 0;
  // A stretcher primed off the real-time thread and swapped in at the next
  // jump. Command thread only: the render never touches it.
  std::unique_ptr<dsp::StretchBridge> spare;

  // --- hot cues: places the DJ jumps to, kept with the cue (command thread
  // writes, under the lock; a new Load clears them) ---
  std::array<std::optional<uint64_t>, HOT_CUE_COUNT> hot_cues{};

  // The frame being heard now: where the last jump went plus how far the
  // stretcher's output has moved through the track since (the read position
  // less what sits in the stretcher and its reserve). Deck lock held.
  uint64_t heard_position() const;
  // The same without the stop at the track's end (the stretcher's tail runs on).
  uint64_t sounded_position() const;
};

// The mutex-protected deck shared by the command thread and the render callback.
struct SharedDeck {
  SharedDeck(DeckId deck_id, DeckParamsHandle deck_params, std::unique_ptr<DeckDsp> chain)
      : state(deck_id, std::move(deck_params), std::move(chain)) {}
  std::mutex mu;
  DeckState state;
};

using DeckHandle = std::shared_ptr<SharedDeck>;
using DeckList = std::array<DeckHandle, DECK_COUNT>;

// Builds the four decks (their DSP chains are created and pre-warmed here,
// so never call this on the real-time thread). Their stand-by stretchers
// come later (start_command_thread).
DeckList make_decks(const DeckParamsList& params);

// Moves the deck to `target`: with `primed` (a stretcher primed at the target
// that took in `primed_frames` from it), the stretcher is swapped into the
// chain and `primed` gets the replaced one; without, the render restarts the
// stretcher itself. Deck lock held.
void jump_to(DeckState& s, uint64_t target, std::unique_ptr<dsp::StretchBridge>& primed, uint64_t primed_frames);

// Starts an armed deck from its start frame now (deck lock held): the
// stretcher primed there at arming is used if the deck has not moved since.
// Sends nothing; the caller reports SyncStarted.
void start_armed(DeckState& s);

// What Play does: start at once when samples are present, else wait for them.
inline void play_now(DeckState& s) {
  if (s.samples.empty())
    s.pending_play = true;
  else
    s.playing = true;
}

}  // namespace tavrin
