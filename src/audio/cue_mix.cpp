/*
 * Moves stereo float frames from a writer to a reader through one lock-free ring per deck, and
 * sums the switched-on decks into one limited output buffer. The writer brackets its puts between
 * begin_block and commit_block, and nothing becomes readable before the commit. The reader's
 * render looks at each ring's fill level to decide whether to wait, fade in, play on, fade out or
 * jump ahead. The two sides share only atomic counters of frames, which keep growing and are
 * masked just when the ring is indexed.
 */
#include "audio/cue_mix.h"

#include <algorithm>
#include <cstring>

#include "audio/messages.h"

namespace tavrin {

// Masking with capacity minus one equals a modulo only for a power of two.
static_assert((CueTap::CAPACITY_FRAMES & (CueTap::CAPACITY_FRAMES - 1)) == 0);

CueTap::CueTap() : ring_(std::make_unique<float[]>(2 * size_t{CAPACITY_FRAMES})) {}

bool CueTap::begin_block(uint32_t n) {
  const uint64_t start = written_.load(std::memory_order_relaxed);
  // Acquire pairs with the release in skip, so frames the reader has let go are finished with
  // before they are overwritten.
  const uint64_t used = start - read_.load(std::memory_order_acquire);
  // A block that does not fit whole is refused, and put and commit_block then do nothing, so
  // unread frames stay intact.
  block_open_ = n > 0 && used + n <= CAPACITY_FRAMES;
  cursor_ = start;
  block_end_ = start + n;
  return block_open_;
}

void CueTap::put(const float* interleaved, uint32_t frames) {
  if (!block_open_)
    return;
  frames = static_cast<uint32_t>(std::min<uint64_t>(frames, block_end_ - cursor_));
  uint32_t done = 0;
  while (done < frames) {
    const uint64_t at = cursor_ & MASK;
    // Copies stop at the ring's end and resume at its start: with a capacity of 8, 5 frames from
    // index 6 go as 2, then 3.
    const auto run = static_cast<uint32_t>(std::min<uint64_t>(frames - done, CAPACITY_FRAMES - at));
    if (interleaved)
      std::memcpy(&ring_[2 * at], interleaved + 2 * size_t{done}, sizeof(float) * 2 * run);
    else
      std::memset(&ring_[2 * at], 0, sizeof(float) * 2 * run);
    cursor_ += run;
    done += run;
  }
}

void CueTap::put_silence(uint32_t frames) {
  put(nullptr, frames);
}

void CueTap::commit_block() {
  if (!block_open_)
    return;
  block_open_ = false;
  // Whatever the render did not fill is silence, so the reader never sees a
  // frame of an older block.
  if (cursor_ < block_end_)
    put_silence(static_cast<uint32_t>(block_end_ - cursor_));
  last_block_.store(static_cast<uint32_t>(block_end_ - written_.load(std::memory_order_relaxed)),
                    std::memory_order_relaxed);
  // Release publishes the ring contents written before it to the acquire in readable.
  written_.store(block_end_, std::memory_order_release);
}

uint64_t CueTap::readable() const {
  return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
}

void CueTap::mix_ahead(float* out, uint64_t ahead, uint32_t frames, float gain_from, float gain_to) const {
  uint64_t at = read_.load(std::memory_order_relaxed) + ahead;
  const float step = frames > 0 ? (gain_to - gain_from) / static_cast<float>(frames) : 0.0f;
  for (uint32_t i = 0; i < frames; ++i, ++at) {
    // Counting from i + 1 makes the last frame land exactly on gain_to.
    const float g = gain_from + step * static_cast<float>(i + 1);
    const size_t k = 2 * (at & MASK);
    out[2 * i] += ring_[k] * g;
    out[2 * i + 1] += ring_[k + 1] * g;
  }
}

void CueTap::mix_into(float* out, uint32_t frames, float gain_from, float gain_to) {
  mix_ahead(out, 0, frames, gain_from, gain_to);
  skip(frames);
}

void CueTap::skip(uint64_t frames) {
  read_.store(read_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
}

CueMix::CueMix(const std::array<std::shared_ptr<DeckParams>, DECK_COUNT>& params, const CueTapList& taps)
    : params_(params), taps_(taps), limiter_(static_cast<float>(OUTPUT_RATE_HZ)) {}

void CueMix::render(float* out, uint32_t n, std::chrono::steady_clock::time_point now) {
  std::memset(out, 0, sizeof(float) * 2 * size_t{n});
  // After a first call, a clock that went back or a long gap, buffered sound is stale, so decks
  // must fade in afresh.
  const bool restart = !last_call_ || now < *last_call_ || now - *last_call_ > RESTART_GAP;
  last_call_ = now;
  for (size_t i = 0; i < DECK_COUNT; ++i) {
    CueTap* tap = taps_[i];
    if (!tap || !params_[i])
      continue;
    const bool on = params_[i]->pfl.load(std::memory_order_relaxed);
    if (restart) {
      tap->discard();
      active_[i] = false;
    }
    const uint64_t fill = tap->readable();
    // The larger of the two block sizes, so a writer with bigger blocks than n does not run the
    // reader dry between commits.
    const uint64_t cushion = std::max(n, tap->last_block_frames());
    if (!active_[i]) {
      if (!on) {
        tap->discard();  // what a deck wrote as its switch went off
        continue;
      }
      if (fill < n + cushion)
        continue;                       // not yet a buffer and its cushion
      // With n 256 and cushion 512, a fill of 1000 skips 232 and leaves 512 after the mix.
      tap->skip(fill - (n + cushion));  // only the newest sound
      tap->mix_into(out, n, 0.0f, 1.0f);
      active_[i] = true;
      continue;
    }
    if (!on || fill < n) {
      // Switched off, or the deck stopped feeding (a stall): fade out what
      // there is and start afresh later.
      const auto last = static_cast<uint32_t>(std::min<uint64_t>(fill, n));
      tap->mix_into(out, last, 1.0f, 0.0f);
      tap->discard();
      active_[i] = false;
      continue;
    }
    const uint64_t left = fill - n;
    // Up to twice the cushion is tolerated, so ordinary jitter causes no jump. With n 256 and
    // cushion 512, a fill of 1400 leaves 1144, over 1024: excess is 632, and skipping 888 leaves
    // 512.
    if (left <= 2 * cushion) {
      tap->mix_into(out, n, 1.0f, 1.0f);
      continue;
    }
    // Too far behind: fade from where it is to the buffer that leaves one
    // block of cushion, and go on from there.
    const uint64_t excess = left - cushion;
    tap->mix_ahead(out, 0, n, 1.0f, 0.0f);
    tap->mix_ahead(out, excess, n, 0.0f, 1.0f);
    tap->skip(excess + n);
  }
  limiter_.process(out, n);
}

}  // namespace tavrin
