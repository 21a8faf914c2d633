#pragma once
// Headphone pre-listen: each deck's signal before its fader, handed to the
// cue stream, which sums the decks whose pre-listen is on.
//
// Why a ring per deck and not a shared buffer: every deck renders in its own
// stream's process callback, and the cue stream in a third one. PipeWire
// gives no order between those callbacks within a graph cycle (and when the
// headphones are another device, the cue stream runs on another driver's
// cycles altogether). So each deck writes its pre-fader frames into its own
// single-producer single-consumer ring of pre-allocated frames (CueTap), and
// the cue stream reads them one buffer late: it waits until a deck's ring
// holds its own buffer plus one block of cushion before it starts taking
// from it, which absorbs either callback order and a buffer size that
// differs by a frame or two between the streams. The two sides share nothing
// but two frame counters (release/acquire); neither ever waits for the other,
// allocates or locks.
//
// Slack is kept bounded: a ring that fills (nobody reads: the cue stream is
// not linked) drops the deck's newest block instead of waiting; the cue mix
// throws away what it finds after a pause of its own, and when it falls more
// than a block behind (a faster clock on the decks' side, a stall) it skips
// ahead to one block of cushion, crossfading over one buffer so the skip
// makes no click.
//
// Threads: CueTap's writer side is one deck's render callback (real-time
// thread), its reader side is CueMix, run by the cue stream's process
// callback (real-time thread). CueMix is built off the real-time thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "deck_id.h"
#include "dsp/deck_params.h"
#include "dsp/safety.h"

namespace tavrin {

class CueTap {
 public:
  // Stereo frames the ring holds (a power of two): several of the largest
  // buffers a stream is given, about 0.74 s at 44.1 kHz.
  static constexpr uint32_t CAPACITY_FRAMES = 32768;

  CueTap();
  CueTap(const CueTap&) = delete;
  CueTap& operator=(const CueTap&) = delete;

  // ---- writer: the deck's render callback ----
  // Starts a block of n frames. False when the ring has no room for it (the
  // cue stream is not reading): the block is then not kept and put/commit
  // do nothing.
  bool begin_block(uint32_t n);
  // The next frames of the block (interleaved stereo); silence likewise.
  void put(const float* interleaved, uint32_t frames);
  void put_silence(uint32_t frames);
  // Hands the block to the reader.
  void commit_block();

  // ---- reader: the cue mix ----
  uint64_t readable() const;
  // The writer's last block size (a reader's cushion).
  uint32_t last_block_frames() const { return last_block_.load(std::memory_order_relaxed); }
  // Adds `frames` frames to `out` with a gain ramp from `gain_from` to
  // `gain_to`, and consumes them (frames <= readable()).
  void mix_into(float* out, uint32_t frames, float gain_from, float gain_to);
  // The same from `ahead` frames on, consuming nothing
  // (ahead + frames <= readable()).
  void mix_ahead(float* out, uint64_t ahead, uint32_t frames, float gain_from, float gain_to) const;
  void skip(uint64_t frames);
  void discard() { skip(readable()); }

 private:
  static constexpr uint64_t MASK = CAPACITY_FRAMES - 1;
  std::unique_ptr<float[]> ring_;
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  std::atomic<uint32_t> last_block_{0};
  // Writer only: where the open block writes, and whether it is kept.
  alignas(64) uint64_t cursor_ = 0;
  uint64_t block_end_ = 0;
  bool block_open_ = false;
};

using CueTapList = std::array<CueTap*, DECK_COUNT>;

// Sums the pre-listened decks for the cue stream. One per cue stream.
class CueMix {
 public:
  // After a pause this long between two of its buffers, the cue mix throws
  // away what waited in the rings: it is old sound.
  static constexpr auto RESTART_GAP = std::chrono::milliseconds(250);

  // `params` gives each deck's pre-listen switch; `taps` its ring.
  CueMix(const std::array<std::shared_ptr<DeckParams>, DECK_COUNT>& params, const CueTapList& taps);

  // Fills `out` with n interleaved stereo frames at 44.1 kHz: the sum of the
  // decks with pre-listen on, each faded in over the first buffer it is
  // heard and out over the last, through a safety limiter. `now` is the time
  // of the call (steady clock).
  void render(float* out, uint32_t n, std::chrono::steady_clock::time_point now);

 private:
  std::array<std::shared_ptr<DeckParams>, DECK_COUNT> params_;
  CueTapList taps_;
  std::array<bool, DECK_COUNT> active_{};
  std::optional<std::chrono::steady_clock::time_point> last_call_;
  dsp::SafetyLimiter limiter_;
};

}  // namespace tavrin
