#include "audio/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin {
namespace {

void silence(float* out, uint32_t n) {
  std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(n));
}

// Fires the armed start once the master's published position reaches the bar line.
void fire_sync(DeckState& s, const DeckParamsList& params, Sender<AudioStatus>& status_tx) {
  const SyncArm& arm = *s.sync;
  if (params[arm.master]->load_position() < arm.master_frame)
    return;
  s.position = std::min(arm.start_frame, s.samples.frames());
  s.playing = true;
  s.pending_play = false;
  s.params->bass_kill_remaining.store(arm.bass_kill_frames, std::memory_order_relaxed);
  s.params->bass_kill_total.store(arm.bass_kill_frames, std::memory_order_relaxed);
  s.sync.reset();
  status_tx.try_send(status::SyncStarted{s.deck});
}

// Stretches, filters and mixes n frames from the deck position into `out`.
void render_frames(DeckState& s, float* out, uint32_t n) {
  DeckDsp& dsp = *s.dsp;
  const uint64_t frames = s.samples.frames();
  uint32_t done = 0;
  while (done < n) {
    const uint32_t m = std::min(n - done, DeckDsp::MAX_BLOCK_FRAMES);
    const uint32_t in_len = dsp.begin_buffer(*s.params, m, s.sample_rate);
    float* left = dsp.input_left();
    float* right = dsp.input_right();
    const uint64_t remaining = frames > s.position ? frames - s.position : 0;
    const uint64_t take = s.samples.read(s.position, std::min<uint64_t>(remaining, in_len), left, right);
    std::fill(left + take, left + in_len, 0.0f);  // past the end: zeros
    std::fill(right + take, right + in_len, 0.0f);
    dsp.process(in_len, m, out + 2 * static_cast<size_t>(done));
    s.position += take;
    done += m;
  }
}

}  // namespace

void render_deck(SharedDeck& deck,
                 const DeckParamsList& params,
                 Sender<AudioStatus>& status_tx,
                 float* out,
                 uint32_t n,
                 Clock::time_point now) {
  std::lock_guard lock(deck.mu);
  DeckState& s = deck.state;

  if (s.sync)
    fire_sync(s, params, status_tx);

  if (!s.playing || s.samples.empty()) {
    silence(out, n);
  } else if (s.position >= s.samples.frames()) {
    // At the end of what is loaded: a finished track ends; a loading one
    // waits here and goes on by itself when more samples arrive.
    if (s.load_finished) {
      s.playing = false;
      status_tx.try_send(status::Ended{s.deck});
    }
    silence(out, n);
  } else {
    render_frames(s, out, n);
    float peak_left = 0.0f, peak_right = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
      const float l = std::fabs(out[2 * i]), r = std::fabs(out[2 * i + 1]);
      if (l > peak_left)
        peak_left = l;  // NaN compares false and is skipped
      if (r > peak_right)
        peak_right = r;
    }
    if (now >= s.last_vu && now - s.last_vu >= VU_INTERVAL) {
      status_tx.try_send(status::Vu{s.deck, peak_left, peak_right});
      s.last_vu = now;
    }
  }

  s.params->position.store(s.position, std::memory_order_relaxed);
  if (s.playing) {
    const uint64_t left = s.params->bass_kill_remaining.load(std::memory_order_relaxed);
    s.params->bass_kill_remaining.store(left > n ? left - n : 0, std::memory_order_relaxed);
  }
  status_tx.try_send(status::Position{s.deck, s.position});
}

}  // namespace tavrin
