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
  s.discontinuous = true;
  s.params->bass_kill_remaining.store(arm.bass_kill_frames, std::memory_order_relaxed);
  s.params->bass_kill_total.store(arm.bass_kill_frames, std::memory_order_relaxed);
  s.sync.reset();
  status_tx.try_send(status::SyncStarted{s.deck});
}

// Stretches, filters and mixes n frames from the deck position into `out`.
void render_frames(DeckState& s, float* out, uint32_t n) {
  DeckDsp& dsp = *s.dsp;
  if (s.discontinuous) {
    dsp.reset();
    s.discontinuous = false;
    s.tail_frames = 0;
  }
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
    // Count the zeros fed past the end of the source as the output time they
    // stand for: the tail has to run until the last real frame comes out.
    if (take < in_len)
      s.tail_frames += static_cast<uint64_t>(m) * (in_len - take) / in_len;
    else if (in_len == 0 && s.position >= frames)
      s.tail_frames += m;
    s.position += take;
    done += m;
  }
}

// A stretcher that was replaced because its output turned non-finite needs
// the command thread (to free it and build the next stand-by): the controller
// hears of it, logs it and sends RenewStretcher. Told once per need; a full
// channel just means telling it on a later buffer.
void request_stretcher_service(DeckState& s, Sender<AudioStatus>& status_tx) {
  if (s.dsp->stretcher_service_due() && status_tx.try_send(status::StretcherReset{s.deck, s.dsp->stretcher_resets()}))
    s.dsp->mark_stretcher_service_requested();
}

// Level meter: the peaks of the buffer, at most once per VU_INTERVAL.
void send_vu(DeckState& s, Sender<AudioStatus>& status_tx, const float* out, uint32_t n, Clock::time_point now) {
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

  const uint64_t frames = s.samples.frames();
  if (!s.playing || s.samples.empty() || (s.position >= frames && !s.load_finished)) {
    // At the end of what is loaded, a loading track waits here and goes on
    // by itself when more samples arrive.
    silence(out, n);
  } else {
    // Past the end of a finished track the stretcher still holds its last
    // frames: zero input runs on for its latency (longer below tempo 1, where
    // what it holds comes out slower) before the deck ends.
    const bool in_tail = s.position >= frames;
    uint64_t tail_length = 0;
    if (in_tail) {
      const float tempo = clamp_control(s.params->tempo.load(), TEMPO_MIN, TEMPO_MAX);
      tail_length = static_cast<uint64_t>(
          std::ceil(s.dsp->stretcher_latency_frames() / std::min(1.0, static_cast<double>(tempo))));
    } else {
      s.tail_frames = 0;
    }
    if (in_tail && s.tail_frames >= tail_length) {
      silence(out, n);
    } else {
      render_frames(s, out, n);
      request_stretcher_service(s, status_tx);
      send_vu(s, status_tx, out, n, now);
    }
    if (in_tail && s.tail_frames >= tail_length) {
      s.playing = false;
      status_tx.try_send(status::Ended{s.deck});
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
