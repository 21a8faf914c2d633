#include "dsp/stretch_bridge.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace tavrin::dsp {
namespace {

using RubberBand::RubberBandStretcher;

constexpr size_t OUTPUT_RATE_HZ = 44100;
constexpr uint32_t PRIME_STEP_FRAMES = 64;
// Input per step while a primed start fills the reserve: small enough that
// the reserve ends close to its target.
constexpr uint32_t PRIME_FILL_STEP_FRAMES = 128;
// Steady-state running before the reserve is stocked.
constexpr uint32_t SETTLE_FRAMES = 8192;
// Latency servo. What sets when a frame is heard is the stretcher's whole
// delay: the reserve plus the input it holds while it waits for a full
// window. Each hop moves frames from one to the other (the reserve jumps by
// an output hop as the input it still requires jumps by an input hop), so
// the reserve alone saws up and down by a hop; sampled once per call it
// aliases into a slow wander, and a servo that chased it moved the sound by
// several milliseconds over tens of seconds. The sum, in source frames (the
// reserve at the current ratio less the input still required), is smooth and
// is the track time between what is fed and what is heard, so that is what
// is held at the value a start leaves, whatever the tempo does afterwards: no
// correction within a few frames, then 1 % of time ratio per 400 output
// frames beyond, at most 3 %.
constexpr double SERVO_DEAD_FRAMES = 8.0;
constexpr double SERVO_MEAN_WEIGHT = 0.05;
// Calls after a start in which the mean only settles.
constexpr uint32_t SERVO_SETTLE_CALLS = 60;
constexpr double SERVO_SPAN_FRAMES = 40000.0;
constexpr double SERVO_MAX_NUDGE = 0.03;
// Input run through the stretcher at each corner of its range when warming.
constexpr uint32_t WARM_FRAMES = 6 * StretchBridge::SLICE_FRAMES;
// Input run through at each end of the pitch range to grow the resampler's
// second filter state.
constexpr uint32_t RESAMPLER_WARM_FRAMES = 2 * StretchBridge::SLICE_FRAMES;
// Silence run through the stretcher on reset() beyond its own delay.
constexpr uint32_t FLUSH_SPARE_FRAMES = StretchBridge::SLICE_FRAMES;

// Where R3 puts a sound, against where its reported start delay says.
// - A phase vocoder keeps a sound's place inside its analysis hop instead of
//   stretching it, so a click comes out early or late by up to the hop times
//   the stretch, by where it falls on the hop grid: over a track's beats, a
//   sawtooth between two bounds whose middle moves with the time ratio.
// - At any pitch scale but exactly 1 it resamples as well (after it
//   stretches above a scale of 1, before below it: see options_for()), and
//   the resampler's delay is not in the start delay: a sound comes out about
//   6 ms late near 1 (a 48 kHz track), and ever earlier below 0.8 (15 ms
//   early at 0.5).
// - Its first hops after a restart place sounds by other rules, so a primed
//   start runs PREROLL_FRAMES of input before the target, and the target
//   comes out where any later beat would.
// A primed start drops what R3 puts late (keeps what it puts early), so each
// beat comes out within about half the sawtooth's width of where the model
// says. Measured with bench/stretch_timing_bench.cpp: the middle between the
// earliest and latest click attack over 40 s, in output frames late
// (negative: early), the mean of 256- and 1024-frame buffers. Between points
// the nearest two are joined on a log scale.
constexpr uint32_t PREROLL_FRAMES = 2048;
struct Point {
  double x;
  double late_frames;
};
// Against the time ratio, at pitch scale 1.
constexpr std::array<Point, 21> BY_TIME_RATIO = {{
    {0.5, -350},   {0.5556, -282}, {0.625, -220}, {0.6667, -169}, {0.7143, -163}, {0.7692, -105}, {0.8333, -46},
    {0.8696, -57}, {0.9091, -3},   {0.9524, 11},  {1.0, 0},       {1.0526, 5},    {1.1111, -21},  {1.1765, -34},
    {1.25, -47},   {1.3333, -58},  {1.4286, -99}, {1.4993, -103}, {1.6667, -229}, {1.8182, -260}, {2.0, -315},
}};
// Against the pitch scale, at tempo 1 (0 at exactly 1, where R3 does not
// resample).
constexpr std::array<Point, 22> BY_PITCH_SCALE = {{
    {0.5, -661}, {0.6, -269},   {0.7, -21},  {0.8, 148}, {0.9, 237},  {0.95, 261},  {0.99, 271}, {1.01, 278},
    {1.05, 266}, {1.0884, 255}, {1.12, 249}, {1.2, 194}, {1.3, 182},  {1.4, 150},   {1.5, 116},  {1.7, 68},
    {2, -5},     {2.18, -56},   {2.5, -96},  {3, -171},  {3.5, -230}, {4.35, -302},
}};

// How much more late per unit of time ratio away from 1, against the pitch
// scale: at a pitch scale the two tables above do not simply add. Measured
// at tempos 0.8 and 1.25 (time ratios 1.25 and 0.8), in frames per unit of
// time ratio; slowed down (time ratio above 1):
constexpr std::array<Point, 22> SLOWED_SLOPE = {{
    {0.5, 1569},  {0.6, 1815},   {0.7, 1297},  {0.8, 862},  {0.9, 660},  {0.95, 590},  {0.99, 434}, {1.01, -18},
    {1.05, -118}, {1.0884, -56}, {1.12, -207}, {1.2, -145}, {1.3, -192}, {1.4, -268},  {1.5, -291}, {1.7, -475},
    {2, -268},    {2.18, -316},  {2.5, -417},  {3, -406},   {3.5, -438}, {4.35, -617},
}};
// and sped up (time ratio below 1):
constexpr std::array<Point, 22> SPED_UP_SLOPE = {{
    {0.5, 1336}, {0.6, 996},     {0.7, 997},   {0.8, 730},  {0.9, 413},  {0.95, 363},   {0.99, 250}, {1.01, -22},
    {1.05, -61}, {1.0884, -175}, {1.12, -148}, {1.2, -564}, {1.3, -530}, {1.4, -486},   {1.5, -655}, {1.7, -663},
    {2, -732},   {2.18, -872},   {2.5, -924},  {3, -949},   {3.5, -947}, {4.35, -1017},
}};

// Where the lock puts a beat (HopLock::lock_offset()) is the middle of the
// saw only near the tempos that offset was measured at: elsewhere a steered
// beat sits up to 1.7 ms from what the tables above say, the same for every
// beat of a run. Measured with bench/stretch_steer/steered_clicks.cpp (the
// median click attack of a steered start over 40 s, tempos 0.5 to 0.81 in
// steps of 0.01), in output frames late against the stretch (time ratio
// times pitch scale), for a 44.1 kHz track (pitch scale 1) and a 48 kHz one;
// other scales take the nearer, or a mix between the two.
constexpr std::array<Point, 32> STEERED_AT_SCALE_1 = {{
    {1.2346, 20}, {1.25, 6},    {1.2658, 8},  {1.2821, 6},  {1.2987, 0},  {1.3158, 2},  {1.3333, 2},   {1.3514, -1},
    {1.3699, 1},  {1.3889, 4},  {1.4085, 3},  {1.4286, 6},  {1.4493, 7},  {1.4706, -4}, {1.4925, -13}, {1.5152, -9},
    {1.5385, 4},  {1.5625, 18}, {1.5873, 30}, {1.6129, 43}, {1.6393, 53}, {1.6667, 71}, {1.6949, 67},  {1.7241, 76},
    {1.7544, 72}, {1.7857, 73}, {1.8182, 73}, {1.8519, 70}, {1.8868, 72}, {1.9231, 71}, {1.9608, 67},  {2, -12},
}};
constexpr std::array<Point, 32> STEERED_AT_48K = {{
    {1.2346, 4},   {1.25, -1},    {1.2658, 0},   {1.2821, 1},   {1.2987, -1},  {1.3158, -2},  {1.3333, 2},
    {1.3514, -1},  {1.3699, -5},  {1.3889, -9},  {1.4085, -12}, {1.4286, -17}, {1.4493, -18}, {1.4706, -22},
    {1.4925, -18}, {1.5152, -16}, {1.5385, -13}, {1.5625, -10}, {1.5873, -18}, {1.6129, -23}, {1.6393, -24},
    {1.6667, -5},  {1.6949, 8},   {1.7241, 29},  {1.7544, 42},  {1.7857, 56},  {1.8182, 68},  {1.8519, 63},
    {1.8868, 60},  {1.9231, 62},  {1.9608, 52},  {2, -24},
}};

// The same sped up (stretches 0.74 to 0.87, tempos 1.15 to 1.35 in steps of
// 0.0125; the median of clicks with and without a 60 Hz kick under them).
// Faster, steered beats sit -0.9 to +0.5 ms off, alike for every beat of a
// run, but jump by up to 1 ms between tempos 0.025 apart: a table would not
// follow that, so the last entry holds.
constexpr std::array<Point, 17> STEERED_SPED_UP_AT_SCALE_1 = {{
    {0.7407, -5},
    {0.7477, -11},
    {0.7547, -19},
    {0.7619, -22},
    {0.7692, -10},
    {0.7767, -5},
    {0.7843, -18},
    {0.7921, -19},
    {0.8, -17},
    {0.8081, -18},
    {0.8163, -24},
    {0.8247, -24},
    {0.8333, -26},
    {0.8421, -28},
    {0.8511, -14},
    {0.8602, -11},
    {0.8696, 0},
}};
constexpr std::array<Point, 17> STEERED_SPED_UP_AT_48K = {{
    {0.7407, 7},
    {0.7477, 7},
    {0.7547, 1},
    {0.7619, 0},
    {0.7692, 16},
    {0.7767, 30},
    {0.7843, 30},
    {0.7921, 23},
    {0.8, 19},
    {0.8081, 16},
    {0.8163, 17},
    {0.8247, 10},
    {0.8333, -1},
    {0.8421, 1},
    {0.8511, 3},
    {0.8602, -7},
    {0.8696, -10},
}};

template <size_t N>
double interpolate(const std::array<Point, N>& table, double x) {
  if (x <= table.front().x)
    return table.front().late_frames;
  for (size_t i = 1; i < N; ++i) {
    const Point& a = table[i - 1];
    const Point& b = table[i];
    if (x <= b.x) {
      const double t = std::log(x / a.x) / std::log(b.x / a.x);
      return a.late_frames + t * (b.late_frames - a.late_frames);
    }
  }
  return table.back().late_frames;
}

// How late R3 puts a sound at this time ratio and pitch scale, in output
// frames; 0 for R2, whose start delay is taken as it is.
double placement_late_frames(StretchEngine engine, double time_ratio, double pitch_scale) {
  if (engine != StretchEngine::Finer)
    return 0.0;
  double late = interpolate(BY_TIME_RATIO, time_ratio);
  if (pitch_scale != 1.0) {
    late += interpolate(BY_PITCH_SCALE, pitch_scale);
    const auto& slope = time_ratio > 1.0 ? SLOWED_SLOPE : SPED_UP_SLOPE;
    // Beyond the tempos it was measured at, the slope is not followed further.
    late += interpolate(slope, pitch_scale) * (std::clamp(time_ratio, 0.8, 1.25) - 1.0);
  }
  return late;
}

// What a steered beat adds to placement_late_frames().
double steered_late_frames(double stretch, double pitch_scale) {
  constexpr double SCALE_48K = 48000.0 / 44100.0;
  const double w = std::clamp((pitch_scale - 1.0) / (SCALE_48K - 1.0), 0.0, 1.0);
  if (stretch < 1.0)
    return (1.0 - w) * interpolate(STEERED_SPED_UP_AT_SCALE_1, stretch) +
           w * interpolate(STEERED_SPED_UP_AT_48K, stretch);
  return (1.0 - w) * interpolate(STEERED_AT_SCALE_1, stretch) + w * interpolate(STEERED_AT_48K, stretch);
}

// The stretcher reports through cerr unless given a logger; the full-screen UI
// must never see that, and nothing it says matters to a running deck.
struct SilentLogger final : RubberBandStretcher::Logger {
  void log(const char*) override {}
  void log(const char*, double) override {}
  void log(const char*, double, double) override {}
};

RubberBandStretcher::Options options_for(StretchEngine engine) {
  RubberBandStretcher::Options o = RubberBandStretcher::OptionProcessRealTime |
                                   RubberBandStretcher::OptionThreadingNever |
                                   RubberBandStretcher::OptionChannelsTogether;
  if (engine == StretchEngine::Faster) {
    // Consistent pitch shifting keeps the resampler in the path at every
    // scale, so moving the pitch never switches processing modes mid-track.
    o |= RubberBandStretcher::OptionEngineFaster | RubberBandStretcher::OptionPitchHighConsistency;
  } else {
    // Favouring quality, R3 resamples after it stretches above a pitch scale
    // of 1 (below 1, before). Resampled after, its hops take whole input hops
    // of the track as fed, the grid the lock steers, so a 48 kHz track or a
    // deck transposed up is steered as well; resampled first, they come in
    // irregular pieces of the resampled input. It costs the stretch of the
    // larger count of frames: about a tenth more for a 48 kHz track, 2.4
    // times for a 96 kHz one (bench/README.md).
    o |= RubberBandStretcher::OptionEngineFiner | RubberBandStretcher::OptionWindowShort |
         RubberBandStretcher::OptionPitchHighQuality;
  }
  return o;
}

}  // namespace

StretchBridge::StretchBridge(StretchEngine engine, const Limits& limits)
    : engine_(engine),
      min_time_ratio_(limits.min_time_ratio * (1.0 - SERVO_MAX_NUDGE)),
      max_time_ratio_(limits.max_time_ratio * (1.0 + SERVO_MAX_NUDGE)) {
  stretcher_ = std::make_unique<RubberBandStretcher>(OUTPUT_RATE_HZ, 2, std::make_shared<SilentLogger>(),
                                                     options_for(engine), 1.0, 1.0);
  stretcher_->setMaxProcessSize(SLICE_FRAMES);

  // The reserve must hold the cushion plus everything one call can leave in
  // it: a whole block, plus the stretcher's largest single burst.
  const uint64_t want = uint64_t{CUSHION_FRAMES} + 4ull * limits.max_out_frames +
                        static_cast<uint64_t>(SLICE_FRAMES * std::max(1.0, limits.max_time_ratio)) + 16384;
  const uint64_t capacity = std::bit_ceil(want);
  ring_left_.assign(capacity, 0.0f);
  ring_right_.assign(capacity, 0.0f);
  ring_mask_ = capacity - 1;
  scratch_left_.assign(capacity, 0.0f);
  scratch_right_.assign(capacity, 0.0f);
  zeros_.assign(SLICE_FRAMES, 0.0f);
  prime_left_.assign(SLICE_FRAMES, 0.0f);
  prime_right_.assign(SLICE_FRAMES, 0.0f);

  warm_up(limits);
  latency_frames_ = static_cast<uint32_t>(prime());
  emitted_source_frames_ = -static_cast<double>(latency_frames_);
  hold_latency();
}

StretchBridge::~StretchBridge() = default;

// Runs the stretcher at every corner of its range so each internal buffer,
// window and resampler reaches its largest size now, off the real-time thread.
void StretchBridge::warm_up(const Limits& limits) {
  // The lock steers single hops up to HopLock::MAX_SWING past the deck's
  // ratio; sped up, down from a stretch of LOCK_SPED_UP_MIN.
  const double least_stretch = LOCK_SPED_UP_MIN / HopLock::MAX_SWING;
  const std::array<double, 3> scales = {limits.min_pitch_scale, 1.0, limits.max_pitch_scale};
  // Only what a deck can ask for: at the largest scales R3 stretches before
  // it resamples, and the largest ratio there would take seconds to run.
  const double most_stretch = limits.max_stretch * HopLock::MAX_SWING * (1.0 + SERVO_MAX_NUDGE);
  for (double scale : scales) {
    stretcher_->setPitchScale(scale);
    const double least = std::min(min_time_ratio_, least_stretch / scale);
    const std::array<double, 4> ratios = {least, 1.0, max_time_ratio_, max_time_ratio_ * HopLock::MAX_SWING};
    for (double ratio : ratios) {
      stretcher_->setTimeRatio(std::max(least, std::min(ratio, most_stretch / scale)));
      // Input is sliced, so a few slices reach every size a whole block would.
      for (uint32_t done = 0; done < WARM_FRAMES; done += SLICE_FRAMES) {
        feed(zeros_.data(), zeros_.data(), SLICE_FRAMES);
        read_count_ = write_count_;
      }
    }
  }
  // The resampler keeps two filter states and builds each new pitch scale
  // into the one not in use, so the walk above grew only one of them at
  // each end of the range: a second, short walk grows the other. Not for R2:
  // its resampler's delay grows with the filter it has held, and would no
  // longer be the latency it reports (R2 is kept for comparison only).
  if (engine_ == StretchEngine::Finer) {
    stretcher_->setTimeRatio(1.0);
    for (double scale : scales) {
      stretcher_->setPitchScale(scale);
      for (uint32_t done = 0; done < RESAMPLER_WARM_FRAMES; done += SLICE_FRAMES) {
        feed(zeros_.data(), zeros_.data(), SLICE_FRAMES);
        read_count_ = write_count_;
      }
    }
  }
  stretcher_->reset();
  fed_ = 0;
  stretcher_->setPitchScale(1.0);
  stretcher_->setTimeRatio(1.0);
  time_ratio_ = 1.0;
  pitch_scale_ = 1.0;
  read_count_ = write_count_ = 0;
  overflow_frames_ = underrun_frames_ = 0;
}

// Aligns the stretcher the way its real-time mode asks (a silent start pad,
// its start delay dropped from the output), lets it settle (R2 emits less than
// it takes while its first windows fill), then stocks the reserve with
// stretched silence. Returns the latency this leaves (see latency_frames()).
uint64_t StretchBridge::prime() {
  uint64_t fed = 0, dropped = 0;
  auto feed_zeros = [&](uint32_t frames) {
    feed(zeros_.data(), zeros_.data(), frames);
    fed += frames;
  };
  size_t pad = stretcher_->getPreferredStartPad();
  uint64_t to_discard = stretcher_->getStartDelay();
  while (pad > 0) {
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>(pad, SLICE_FRAMES));
    feed_zeros(step);
    pad -= step;
  }
  auto drop = [&](uint64_t frames) {
    const uint64_t d = std::min(frames, reserve_frames());
    read_count_ += d;
    dropped += d;
    return d;
  };
  for (uint32_t settled = 0; settled < SETTLE_FRAMES || to_discard > 0; settled += PRIME_STEP_FRAMES) {
    feed_zeros(PRIME_STEP_FRAMES);
    to_discard -= drop(to_discard);
    if (settled < SETTLE_FRAMES)
      drop(PRIME_STEP_FRAMES);
  }
  while (reserve_frames() < CUSHION_FRAMES)
    feed_zeros(PRIME_STEP_FRAMES);
  // At a 1:1 ratio every frame fed comes out once: a new frame waits behind
  // those still inside the stretcher and those in the reserve.
  return fed - dropped;
}

void StretchBridge::reset() {
  // Rubber Band's own reset() is not used: afterwards its resampler rebuilds
  // its filter state for the pitch scale, allocating on this thread. Instead
  // the stretcher is run on silence until everything it held has come out,
  // and all of that is dropped. The run is at 1:1, as at construction, so
  // the latency afterwards is the usual one; the next process() sets the
  // ratio its call needs.
  if (time_ratio_ != 1.0) {
    time_ratio_ = 1.0;
    stretcher_->setTimeRatio(1.0);
  }
  // What it holds at the current pitch scale: its start pad and start delay
  // (both grow when it resamples), plus a window's worth of spare.
  const uint64_t flush_frames = stretcher_->getPreferredStartPad() + stretcher_->getStartDelay() + FLUSH_SPARE_FRAMES;
  for (uint64_t done = 0; done < flush_frames; done += SLICE_FRAMES) {
    feed(zeros_.data(), zeros_.data(), SLICE_FRAMES);
    read_count_ = write_count_;
  }
  // The stretcher now emits silence, so the reserve is stocked with zeros
  // directly rather than by running it for another cushion's worth.
  for (uint64_t i = 0; i < CUSHION_FRAMES; ++i) {
    const uint64_t at = (write_count_ + i) & ring_mask_;
    ring_left_[at] = 0.0f;
    ring_right_[at] = 0.0f;
  }
  write_count_ += CUSHION_FRAMES;
  emitted_source_frames_ = -static_cast<double>(latency_frames_);
  hold_latency();
}

uint64_t StretchBridge::prime_at(const Source& source, int64_t target, double time_ratio) {
  time_ratio = std::clamp(time_ratio, min_time_ratio_, max_time_ratio_);
  stretcher_->reset();
  fed_ = 0;
  lock_.reset();
  stretcher_->setPitchScale(pitch_scale_);
  stretcher_->setTimeRatio(time_ratio);
  time_ratio_ = time_ratio;
  read_count_ = write_count_;

  // What the stretcher's real-time mode asks for at the start: a pad of input
  // ahead of the first frame that counts, and its start delay dropped from the
  // output. With the audio before the target as the pad, the first frame kept
  // would be the target itself. The pre-roll goes in ahead of the pad and its
  // output is dropped as well, plus what R3 puts late (or less what it puts
  // early), so the target's sound starts where the model says.
  // A sound put early is kept from the pre-roll's output, so that must be
  // long enough to hold it.
  const bool steered = lock_applies(time_ratio);
  const double late = placement_late_frames(engine_, time_ratio, pitch_scale_) +
                      (steered ? steered_late_frames(time_ratio * pitch_scale_, pitch_scale_) : 0.0);
  uint32_t preroll =
      engine_ == StretchEngine::Finer
          ? std::max(PREROLL_FRAMES,
                     static_cast<uint32_t>(std::ceil(std::max(0.0, -late) / time_ratio)) + PRIME_FILL_STEP_FRAMES)
          : 0;
  if (steered) {
    // The target at the place on the hop grid where the lock puts every
    // later beat: the first hop ends once the stretcher holds what it first
    // asks for, the next ones an input hop apart.
    const int hop = HopLock::input_hop(time_ratio * pitch_scale_);
    const int64_t centre = static_cast<int64_t>(stretcher_->getSamplesRequired()) -
                           HopLock::lock_offset(time_ratio * pitch_scale_) -
                           static_cast<int64_t>(stretcher_->getPreferredStartPad());
    preroll += static_cast<uint32_t>(((centre - preroll) % hop + hop) % hop);
  }
  const auto pad = static_cast<int64_t>(stretcher_->getPreferredStartPad() + preroll);
  const double preroll_out = static_cast<double>(preroll) * time_ratio + late;
  uint64_t to_drop = stretcher_->getStartDelay() + static_cast<uint64_t>(std::max(0.0, std::round(preroll_out)));
  auto drop = [&] {
    const uint64_t d = std::min(to_drop, reserve_frames());
    read_count_ += d;
    to_drop -= d;
  };
  auto feed_from = [&](int64_t from, uint32_t frames) {
    source.read(from, frames, prime_left_.data(), prime_right_.data());
    feed(prime_left_.data(), prime_right_.data(), frames);
    drop();
  };
  for (int64_t at = target - pad; at < target;) {
    const auto step = static_cast<uint32_t>(std::min<int64_t>(target - at, SLICE_FRAMES));
    feed_from(at, step);
    at += step;
  }
  uint64_t after = 0;
  while (to_drop > 0 || reserve_frames() < CUSHION_FRAMES) {
    feed_from(target + static_cast<int64_t>(after), PRIME_FILL_STEP_FRAMES);
    after += PRIME_FILL_STEP_FRAMES;
  }
  emitted_source_frames_ = 0.0;
  hold_latency();
  // Primed with real audio in small steps, the stretcher is mid-hop here:
  // let the mean find where its steady running puts it.
  settle_calls_ = SERVO_SETTLE_CALLS;
  return after;
}

double StretchBridge::held_latency() const {
  return held_latency(time_ratio_);
}

double StretchBridge::held_latency(double time_ratio) const {
  return static_cast<double>(reserve_frames()) / time_ratio - static_cast<double>(stretcher_->getSamplesRequired());
}

bool StretchBridge::lock_applies(double time_ratio) const {
  const double stretch = time_ratio * pitch_scale_;
  return engine_ == StretchEngine::Finer && pitch_scale_ >= 1.0 && time_ratio <= max_time_ratio_ &&
         (stretch >= LOCK_MIN_RATIO || (stretch >= LOCK_SPED_UP_MIN && stretch <= LOCK_SPED_UP_MAX));
}

void StretchBridge::feed_locked(const float* left, const float* right, uint32_t frames, const Beats& beats) {
  // The hop grid is the analysis's, on the input as fed (the resampler, if
  // any, runs after it: see options_for()), at the ratio it stretches
  // by before resampling.
  const double r = beats.time_ratio;
  const double stretch = r * pitch_scale_;
  const int64_t call_start = fed_;
  const uint64_t* const end = beats.frames + beats.count;
  const int h0 = HopLock::input_hop(stretch);
  const int64_t offset = HopLock::lock_offset(stretch);
  uint32_t done = 0;
  while (done < frames) {
    const auto required = static_cast<uint32_t>(std::max<size_t>(stretcher_->getSamplesRequired(), 1));
    const uint32_t piece = std::min({frames - done, required, SLICE_FRAMES});
    if (piece == required) {
      // This piece completes a hop, which takes the ratio set now. The beat
      // to lock is the first whose lock point the grid has not passed.
      const int64_t after = fed_ + piece;
      const int64_t passed = static_cast<int64_t>(beats.first_input) + (after - call_start) - offset;
      const uint64_t* beat = std::lower_bound(beats.frames, end, static_cast<uint64_t>(std::max<int64_t>(passed, 0)));
      auto lock_point = [&](const uint64_t* b) {
        return call_start + (static_cast<int64_t>(*b) - static_cast<int64_t>(beats.first_input)) + offset;
      };
      // The hops just after a beat run at the deck's ratio, like those before it.
      const bool after_beat = beat != beats.frames && after - lock_point(beat - 1) < int64_t{HopLock::HOPS_AFTER} * h0;
      double want = r;
      if (beat != end && !after_beat) {
        const int64_t lock_at = lock_point(beat);
        // The held latency now, with the call's output taken evenly over its input.
        const double held = static_cast<double>(reserve_frames()) / r - done - required;
        want = lock_.choose(stretch, lock_at - after, stretch * (latency_target_ - held)) / pitch_scale_;
      }
      if (want != time_ratio_) {
        time_ratio_ = want;
        stretcher_->setTimeRatio(want);
      }
    }
    const float* in[2] = {left + done, right + done};
    stretcher_->process(in, piece, false);
    fed_ += piece;
    drain();
    done += piece;
  }
}

void StretchBridge::hold_latency() {
  latency_target_ = latency_mean_ = held_latency();
  settle_calls_ = 0;
}

void StretchBridge::set_pitch_scale(double scale) {
  if (scale == pitch_scale_)
    return;
  pitch_scale_ = scale;
  stretcher_->setPitchScale(scale);
}

void StretchBridge::feed(const float* left, const float* right, uint32_t frames) {
  uint32_t done = 0;
  do {
    uint32_t step = std::min(frames - done, SLICE_FRAMES);
    if (engine_ == StretchEngine::Faster) {
      // R2 runs a bounded number of hops per call and queues the rest of its
      // input: fed a whole buffer at once it settles holding up to a window
      // more than it needs, so its delay would depend on the buffer size and
      // drift with the tempo, where nothing outside can see it (what it
      // reports as still required stays one hop). Fed no more than it asks
      // for, it holds one window plus a part of a hop, always.
      const size_t required = stretcher_->getSamplesRequired();
      step = std::min<uint32_t>(step, static_cast<uint32_t>(std::max<size_t>(required, 1)));
    }
    const float* in[2] = {left + done, right + done};
    stretcher_->process(in, step, false);
    fed_ += step;
    drain();
    done += step;
  } while (done < frames);
}

void StretchBridge::drain() {
  const uint64_t capacity = ring_mask_ + 1;
  for (;;) {
    const int available = stretcher_->available();
    if (available <= 0)
      return;
    const uint64_t space = capacity - reserve_frames();
    size_t got;
    if (space == 0) {
      // Never expected: keep the stretcher flowing rather than stall it.
      float* out[2] = {scratch_left_.data(), scratch_right_.data()};
      got = stretcher_->retrieve(out, std::min<size_t>(available, scratch_left_.size()));
      overflow_frames_ += got;
    } else {
      const uint64_t at = write_count_ & ring_mask_;
      const uint64_t contiguous = std::min(space, capacity - at);
      float* out[2] = {ring_left_.data() + at, ring_right_.data() + at};
      got = stretcher_->retrieve(out, std::min<uint64_t>(available, contiguous));
      write_count_ += got;
    }
    if (got == 0)
      return;
  }
}

void StretchBridge::process(const float* in_left,
                            const float* in_right,
                            uint32_t in_len,
                            float* out_left,
                            float* out_right,
                            uint32_t n,
                            const Beats* beats) {
  const bool locking = beats && beats->count > 0 && lock_applies(beats->time_ratio);
  if (locking && beats->time_ratio * pitch_scale_ != lock_ratio_) {
    lock_.reset();
    lock_ratio_ = beats->time_ratio * pitch_scale_;
  } else if (!locking) {
    lock_ratio_ = 0.0;
  }
  if (in_len > 0 && locking) {
    // The lock holds the latency at each beat, where the servo would nudge,
    // and holds it exactly where a start left it: counted hop by hop, it does
    // not wander as the servo's sampled mean does while it settles.
    latency_mean_ += (held_latency(beats->time_ratio) - latency_mean_) * SERVO_MEAN_WEIGHT;
    settle_calls_ = 0;
    feed_locked(in_left, in_right, in_len, *beats);
  } else if (in_len > 0) {
    // The ratio of this very call, not 1/tempo: whatever the rounding of
    // in_len, output produced then tracks output taken over time.
    double ratio = static_cast<double>(n) / in_len;
    // Input already inside the stretcher comes out at the new ratio when the
    // tempo moves, which shifts the latency by up to a window's worth. A slow
    // nudge of the time ratio (never the pitch, never the input consumed)
    // brings it back, so the latency does not wander with the tempo history.
    latency_mean_ += (held_latency() - latency_mean_) * SERVO_MEAN_WEIGHT;
    if (settle_calls_ > 0) {
      // Where the mean settles after a start is where it is held: moving it
      // would move the sound.
      --settle_calls_;
      latency_target_ = latency_mean_;
    }
    const double error = (latency_target_ - latency_mean_) * time_ratio_;
    const double dead = SERVO_DEAD_FRAMES;
    if (std::fabs(error) > dead) {
      const double excess = error - std::copysign(dead, error);
      ratio *= 1.0 + std::clamp(excess / SERVO_SPAN_FRAMES, -SERVO_MAX_NUDGE, SERVO_MAX_NUDGE);
    }
    ratio = std::clamp(ratio, min_time_ratio_, max_time_ratio_);
    if (ratio != time_ratio_) {
      time_ratio_ = ratio;
      stretcher_->setTimeRatio(ratio);
    }
    feed(in_left, in_right, in_len);
  }

  // Steered hops stray from the deck's ratio and come back to it by each
  // beat, so a steered call counts at its own ratio (its input), as an
  // unsteered call does when the servo leaves it alone.
  emitted_source_frames_ += locking && in_len > 0
                                ? static_cast<double>(in_len)
                                : static_cast<double>(n) / (locking ? beats->time_ratio : time_ratio_);
  const uint64_t take = std::min<uint64_t>(n, reserve_frames());
  uint64_t done = 0;
  while (done < take) {
    const uint64_t at = read_count_ & ring_mask_;
    const uint64_t len = std::min(take - done, ring_mask_ + 1 - at);
    std::memcpy(out_left + done, ring_left_.data() + at, len * sizeof(float));
    std::memcpy(out_right + done, ring_right_.data() + at, len * sizeof(float));
    read_count_ += len;
    done += len;
  }
  if (take < n) {
    std::fill(out_left + take, out_left + n, 0.0f);
    std::fill(out_right + take, out_right + n, 0.0f);
    underrun_frames_ += n - take;
  }
}

}  // namespace tavrin::dsp
