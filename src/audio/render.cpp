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
// arming never gets there, so the start fires at once. `late` gets how many
// output frames before this buffer the master crossed the bar line (0 when
// it crosses in it).
std::optional<uint32_t> sync_offset(const SyncArm& arm,
                                    const DeckParamsList& params,
                                    uint64_t clock_frames,
                                    uint32_t n,
                                    bool& forced,
                                    double& late) {
  late = 0.0;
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
  if (heard >= target) {
    if (speed > 0.0)
      late = (heard - target) / speed;
    return 0;
  }
  if (!(speed > 0.0))
    return std::nullopt;
  const double wait = std::ceil((target - heard) / speed);
  if (wait < static_cast<double>(n))
    return static_cast<uint32_t>(wait);
  return std::nullopt;
}

// Sends the reader `back` frames back into the loop and notes where the
// listener will hear that: when the stretcher has given out the source up to
// frame `from` (the reader's position, or the loop end the reader skipped).
void wrap_reader(DeckState& s, uint64_t from, uint64_t back) {
  uint64_t in_flight = 0;
  for (size_t i = 0; i < s.wrap_count; ++i)
    in_flight += s.wraps[i].back;
  if (s.wrap_count == MAX_PENDING_WRAPS) {
    // Never on a sane loop; heard a little early rather than lost.
    s.wrapped_back += s.wraps[0].back;
    std::copy(s.wraps.begin() + 1, s.wraps.end(), s.wraps.begin());
    --s.wrap_count;
  }
  const double at = static_cast<double>(from + in_flight + s.wrapped_back) - static_cast<double>(s.heard_base);
  s.wraps[s.wrap_count++] = PendingWrap{at, back};
  s.position -= back;
}

// A playing deck whose callback missed graph cycles moves on by the frames it
// would have played, so it stays with the clock (and with decks in sync).
uint64_t make_up_missed(DeckState& s, uint64_t missed_frames) {
  // A nudge running through the missed cycles moves the deck on with them.
  const double nudge = take_nudge(*s.params, missed_frames);
  const double factor = 1.0 + nudge / static_cast<double>(missed_frames);
  auto skip = static_cast<uint64_t>(std::llround(static_cast<double>(missed_frames) * deck_speed(s, factor)));
  const bool looping = s.loop.active && s.loop.end > s.loop.start;
  // Inside a loop the missed time goes round it.
  if (looping)
    skip %= s.loop.end - s.loop.start;
  const uint64_t frames = s.samples.frames();
  const uint64_t to = std::min(s.position + skip, std::max(frames, s.position));
  const uint64_t skipped = to - s.position;
  s.position = to;
  s.heard_base += skipped;
  // The heard position jumps on at once, so wraps in flight come that much sooner.
  for (size_t i = 0; i < s.wrap_count; ++i)
    s.wraps[i].at -= static_cast<double>(skipped);
  if (looping && s.position >= s.loop.end && s.position < s.loop.end + (s.loop.end - s.loop.start))
    wrap_reader(s, s.loop.end, s.loop.end - s.loop.start);  // as far into the loop as past its end
  const uint64_t left = s.params->bass_kill_remaining.load(std::memory_order_relaxed);
  s.params->bass_kill_remaining.store(left > missed_frames ? left - missed_frames : 0, std::memory_order_relaxed);
  return skipped;
}

// Wraps the stretcher has given out are heard now: fold them into the base.
void fold_heard_wraps(DeckState& s) {
  if (s.wrap_count == 0 || s.discontinuous)
    return;
  const double emitted = s.dsp->emitted_source_frames();
  size_t kept = 0;
  for (size_t i = 0; i < s.wrap_count; ++i) {
    if (emitted >= s.wraps[i].at)
      s.wrapped_back += s.wraps[i].back;
    else
      s.wraps[kept++] = s.wraps[i];
  }
  s.wrap_count = kept;
}

// Gains of the two sides of a crossfade at t (0..1) that keep its level for
// two signals of correlation r: plain linear gains for a copy (a loop of
// repeating bars, where an equal-power fade would swell by 3 dB), equal
// power for unrelated audio. Anti-phase audio dips whatever the gains; they
// are held to 2x.
void fade_gains(double t, double r, float& keep, float& take) {
  const double a = 1.0 - t, b = t;
  const double level = std::sqrt(std::max(a * a + b * b + 2.0 * a * b * r, 0.25));
  keep = static_cast<float>(a / level);
  take = static_cast<float>(b / level);
}

// Fades the loop's last frames (those at `from`, `count` of them, already in
// left/right) into the audio that leads up to the loop start, so that at the
// wrap the stretcher goes on from matching audio, with the loop start's own
// attack left whole.
void fade_loop_end(DeckState& s, uint64_t from, uint64_t count, float* left, float* right) {
  const uint64_t length = s.loop.end - s.loop.start;
  const uint64_t fade =
      std::min<uint64_t>({uint64_t{s.sample_rate} * LOOP_FADE_MS / 1000, length / 2, MAX_LOOP_FADE_FRAMES});
  if (fade == 0 || from + count <= s.loop.end - fade)
    return;
  const uint64_t fade_start = s.loop.end - fade;
  const auto frames = static_cast<uint32_t>(fade);
  // The whole fade's two sides, so both halves of a fade split over two
  // buffers weigh them the same.
  const SampleSource source(s.samples);
  source.read(static_cast<int64_t>(fade_start), frames, s.tail_left.data(), s.tail_right.data());
  source.read(static_cast<int64_t>(fade_start) - static_cast<int64_t>(length), frames, s.fade_left.data(),
              s.fade_right.data());
  double cross = 0, tail_power = 0, lead_power = 0;
  for (uint32_t j = 0; j < frames; ++j) {
    cross += double(s.tail_left[j]) * s.fade_left[j] + double(s.tail_right[j]) * s.fade_right[j];
    tail_power += double(s.tail_left[j]) * s.tail_left[j] + double(s.tail_right[j]) * s.tail_right[j];
    lead_power += double(s.fade_left[j]) * s.fade_left[j] + double(s.fade_right[j]) * s.fade_right[j];
  }
  const double norm = std::sqrt(tail_power * lead_power);
  const double r = norm > 1e-12 ? std::clamp(cross / norm, -1.0, 1.0) : 0.0;
  for (uint64_t f = std::max(from, fade_start); f < from + count; ++f) {
    float keep = 1.0f, take = 0.0f;
    fade_gains((static_cast<double>(f - fade_start) + 0.5) / static_cast<double>(fade), r, keep, take);
    const size_t i = f - from, j = f - fade_start;
    left[i] = left[i] * keep + s.fade_left[j] * take;
    right[i] = right[i] * keep + s.fade_right[j] * take;
  }
}

// Reads up to `want` source frames from the reader into left/right, going
// round the loop when one is on, and moves the reader on. Returns the frames
// read (fewer only at the end of what is loaded).
uint64_t read_source(DeckState& s, float* left, float* right, uint64_t want) {
  const uint64_t frames = s.samples.frames();
  if (!s.loop.active) {
    const uint64_t remaining = frames > s.position ? frames - s.position : 0;
    const uint64_t got = s.samples.read(s.position, std::min(remaining, want), left, right);
    s.position += got;
    return got;
  }
  uint64_t done = 0;
  while (done < want) {
    if (s.position >= s.loop.end)
      wrap_reader(s, s.position, s.position - s.loop.start);
    const uint64_t stop = std::min(s.loop.end, frames);
    if (s.position >= stop)
      break;
    const uint64_t got =
        s.samples.read(s.position, std::min(want - done, stop - s.position), left + done, right + done);
    fade_loop_end(s, s.position, got, left + done, right + done);
    s.position += got;
    done += got;
  }
  return done;
}

// Stretches, filters and mixes n frames from the deck position into `out`
// (and, with a pre-listen tap, the same before the fader into it).
// Returns the speed factor of its last block (above 1 while nudged ahead).
double render_frames(DeckState& s, float* out, uint32_t n, CueTap* cue) {
  DeckDsp& dsp = *s.dsp;
  if (s.discontinuous) {
    // Nothing primed this start: restart the stretcher on silence (the
    // audio then comes after its latency).
    dsp.reset();
    s.discontinuous = false;
    s.tail_frames = 0;
    s.rebase(s.heard_base);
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
    // The grid maps onto the input only while the reader runs straight on.
    DeckDsp::BeatGrid grid;
    if (!s.loop.active && s.position + in_len <= frames)
      grid = {s.beats.data(), s.beats.size(), s.position};
    const uint64_t take = read_source(s, left, right, in_len);
    std::fill(left + take, left + in_len, 0.0f);  // past the end: zeros
    std::fill(right + take, right + in_len, 0.0f);
    dsp.process(in_len, m, out + 2 * static_cast<size_t>(done), grid);
    if (cue)
      cue->put(dsp.pre_fader_output(), m);
    // Count the zeros fed past the end of the source as the output time they
    // stand for: the tail has to run until the last real frame comes out.
    if (take < in_len)
      s.tail_frames += static_cast<uint64_t>(m) * (in_len - take) / in_len;
    else if (in_len == 0 && s.position >= frames)
      s.tail_frames += m;
    if (dsp.stretcher_resets() != resets) {
      // A stretcher gone non-finite was replaced by a fresh stand-by, which
      // sounds from the next frame read on, after its own latency.
      resets = dsp.stretcher_resets();
      s.rebase(s.position);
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
                   Clock::time_point now,
                   CueTap* cue) {
  const uint64_t frames = s.samples.frames();
  const bool in_tail = s.position >= frames;
  const uint64_t over = frames + TAIL_SPARE_FRAMES;
  double factor = 1.0;
  if (in_tail && s.sounded_position() >= over) {
    silence(out, n);
  } else {
    silence(out, from);
    if (cue)
      cue->put_silence(from);
    factor = render_frames(s, out + 2 * static_cast<size_t>(from), n - from, cue);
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
  // Pre-listen: this buffer before the fader goes to the cue stream too
  // (silence where the deck is silent; commit fills what is not written).
  CueTap* cue = nullptr;
  if (s.params->pfl.load(std::memory_order_relaxed) && deck.cue_tap.begin_block(n))
    cue = &deck.cue_tap;

  if (clock.missed_frames > 0 && s.playing)
    report.skipped_frames = make_up_missed(s, clock.missed_frames);

  uint32_t from = 0;
  if (s.sync) {
    double late = 0.0;
    if (auto at = sync_offset(*s.sync, params, clock.frames, n, report.forced_sync_start, late)) {
      from = *at;
      start_armed(s);
      // The bar line went by in cycles this deck missed: it moves on by the
      // part of them after the line, as if it had started there. (A master
      // that jumped past the line is not followed: that is no missed time.)
      const auto behind = static_cast<uint64_t>(std::min(late, static_cast<double>(clock.missed_frames)));
      if (behind > 0)
        report.skipped_frames += make_up_missed(s, behind);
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
    factor = play_buffer(s, status_tx, out, n, from, now, cue);
  }
  if (cue)
    cue->commit_block();

  fold_heard_wraps(s);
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
