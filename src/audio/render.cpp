#include "audio/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace tavrin {
namespace {

void silence(float* out, uint32_t n) {
  std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(n));
}

// The frame of this buffer at which an armed start fires, if it fires in it:
// where the master's heard position, carried forward from its last buffer at
// its speed, reaches the bar line. A master that ended by itself since the
// arming never gets there, so the start fires at once.
std::optional<uint32_t> sync_offset(const SyncArm& arm,
                                    const DeckParamsList& params,
                                    uint64_t clock_frames,
                                    uint32_t n,
                                    bool& forced) {
  const DeckParams& m = *params[arm.master];
  if (m.end_count.load(std::memory_order_relaxed) != arm.master_ends) {
    forced = true;
    return 0;
  }
  const double speed = m.speed.load();
  // Negative when the master has already rendered this cycle.
  const double since =
      static_cast<double>(clock_frames) - static_cast<double>(m.clock_frames.load(std::memory_order_relaxed));
  double heard = static_cast<double>(m.load_position());
  if (speed > 0.0)
    heard += since * speed;
  const auto target = static_cast<double>(arm.master_frame);
  if (heard >= target)
    return 0;
  if (!(speed > 0.0))
    return std::nullopt;
  const double wait = std::ceil((target - heard) / speed);
  if (wait < static_cast<double>(n))
    return static_cast<uint32_t>(wait);
  return std::nullopt;
}

// A playing deck whose callback missed graph cycles moves on by the frames it
// would have played, so it stays with the clock (and with decks in sync).
uint64_t make_up_missed(DeckState& s, uint64_t missed_frames) {
  // A nudge running through the missed cycles moves the deck on with them.
  const double nudge = take_nudge(*s.params, missed_frames);
  const double factor = 1.0 + nudge / static_cast<double>(missed_frames);
  const auto skip = static_cast<uint64_t>(std::llround(static_cast<double>(missed_frames) * deck_speed(s, factor)));
  const uint64_t frames = s.samples.frames();
  const uint64_t to = std::min(s.position + skip, std::max(frames, s.position));
  const uint64_t skipped = to - s.position;
  s.position = to;
  s.heard_base += skipped;
  const uint64_t left = s.params->bass_kill_remaining.load(std::memory_order_relaxed);
  s.params->bass_kill_remaining.store(left > missed_frames ? left - missed_frames : 0, std::memory_order_relaxed);
  return skipped;
}

// Stretches, filters and mixes n frames from the deck position into `out`.
// Returns the speed factor of its last block (above 1 while nudged ahead).
double render_frames(DeckState& s, float* out, uint32_t n) {
  DeckDsp& dsp = *s.dsp;
  if (s.discontinuous) {
    // Nothing primed this start: restart the stretcher on silence (the
    // audio then comes after its latency).
    dsp.reset();
    s.discontinuous = false;
    s.tail_frames = 0;
  }
  s.ready_at.reset();
  const uint64_t frames = s.samples.frames();
  uint64_t resets = dsp.stretcher_resets();
  uint32_t done = 0;
  double factor = 1.0;
  while (done < n) {
    const uint32_t m = std::min(n - done, DeckDsp::MAX_BLOCK_FRAMES);
    // A nudge that ends inside the block is spread over it: the phase it
    // moves is exact, and the speed changes by no more than the nudge.
    factor = 1.0 + take_nudge(*s.params, m) / static_cast<double>(m);
    const uint32_t in_len = dsp.begin_buffer(*s.params, m, s.sample_rate, factor);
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
    if (dsp.stretcher_resets() != resets) {
      // A stretcher gone non-finite was replaced by a fresh stand-by, which
      // sounds from the next frame read on, after its own latency.
      resets = dsp.stretcher_resets();
      s.heard_base = s.position;
    }
    done += m;
  }
  return factor;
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

// Track frames the stretcher runs on past the end of a track: its last
// window still rings out, and stretched, a transient can come out a few
// milliseconds after the frame count says.
constexpr uint64_t TAIL_SPARE_FRAMES = 1024;

// Plays the deck from frame `from` of the buffer on (silence before it).
// Past the end of a finished track the stretcher still holds the last frames
// read: zero input runs on until the track's last frame has been heard.
// Returns the speed factor it played at last (1 when not nudged).
double play_buffer(DeckState& s,
                   Sender<AudioStatus>& status_tx,
                   float* out,
                   uint32_t n,
                   uint32_t from,
                   Clock::time_point now) {
  const uint64_t frames = s.samples.frames();
  const bool in_tail = s.position >= frames;
  const uint64_t over = frames + TAIL_SPARE_FRAMES;
  double factor = 1.0;
  if (in_tail && s.sounded_position() >= over) {
    silence(out, n);
  } else {
    silence(out, from);
    factor = render_frames(s, out + 2 * static_cast<size_t>(from), n - from);
    request_stretcher_service(s, status_tx);
    send_vu(s, status_tx, out, n, now);
  }
  if (in_tail && s.sounded_position() >= over) {
    s.playing = false;
    s.params->end_count.fetch_add(1, std::memory_order_relaxed);
    status_tx.try_send(status::Ended{s.deck});
  }
  return factor;
}

}  // namespace

double deck_speed(const DeckState& s, double speed_factor) {
  const float tempo =
      clamp_control(static_cast<float>(clamp_control(s.params->tempo.load(), TEMPO_MIN, TEMPO_MAX) * speed_factor),
                    TEMPO_MIN, TEMPO_MAX);
  const uint32_t rate = std::clamp(s.sample_rate == 0 ? DeckDsp::OUTPUT_RATE_HZ : s.sample_rate,
                                   DeckDsp::MIN_TRACK_RATE_HZ, DeckDsp::MAX_TRACK_RATE_HZ);
  return static_cast<double>(tempo) * rate / DeckDsp::OUTPUT_RATE_HZ;
}

RenderReport render_deck(SharedDeck& deck,
                         const DeckParamsList& params,
                         Sender<AudioStatus>& status_tx,
                         float* out,
                         uint32_t n,
                         Clock::time_point now,
                         const RenderClock& clock) {
  RenderReport report;
  std::lock_guard lock(deck.mu);
  DeckState& s = deck.state;

  if (clock.missed_frames > 0 && s.playing)
    report.skipped_frames = make_up_missed(s, clock.missed_frames);

  uint32_t from = 0;
  if (s.sync) {
    if (auto at = sync_offset(*s.sync, params, clock.frames, n, report.forced_sync_start)) {
      from = *at;
      start_armed(s);
      status_tx.try_send(status::SyncStarted{s.deck, report.forced_sync_start});
    }
  }

  const uint64_t frames = s.samples.frames();
  double factor = 1.0;
  if (!s.playing || s.samples.empty() || (s.position >= frames && !s.load_finished)) {
    // At the end of what is loaded, a loading track waits here and goes on
    // by itself when more samples arrive.
    silence(out, n);
  } else {
    factor = play_buffer(s, status_tx, out, n, from, now);
  }

  const uint64_t heard = s.heard_position();
  s.params->position.store(heard, std::memory_order_relaxed);
  s.params->clock_frames.store(clock.frames + n, std::memory_order_relaxed);
  // A nudged master is carried forward at its nudged speed by decks armed on it.
  s.params->speed.store(s.playing ? static_cast<float>(deck_speed(s, factor)) : 0.0f);
  if (s.playing) {
    const uint64_t left = s.params->bass_kill_remaining.load(std::memory_order_relaxed);
    s.params->bass_kill_remaining.store(left > n ? left - n : 0, std::memory_order_relaxed);
  }
  status_tx.try_send(status::Position{s.deck, heard});
  return report;
}

}  // namespace tavrin
