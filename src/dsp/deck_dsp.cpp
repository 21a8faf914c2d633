/*
 * Renders one deck's audio block by block. For each block begin_buffer() reads the controls,
 * retunes the filters and returns how many source frames the caller must write to the input
 * buffers; process() then stretches them, filters, mixes in the reverb, applies the volume and
 * limits the result. The two calls share ratios, gains and coefficients through Impl without any
 * locking here, so they must run in that order with the same n. The active stretcher can change
 * between blocks through swap_stretcher() or within one through the guard, so it is fetched from
 * the guard at each use.
 */
#include "dsp/deck_dsp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "dsp/filters.h"
#include "dsp/safety.h"
#include "dsp/stretch_bridge.h"
#include "dsp/stretch_guard.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tavrin {
namespace {

using dsp::AllPass;
using dsp::Biquad;
using dsp::Comb;

constexpr float SAMPLE_RATE_HZ = static_cast<float>(DeckDsp::OUTPUT_RATE_HZ);
// Time constant of the cutoff smoother: after 50 ms the control has covered about 63% of a step.
constexpr float SMOOTHING_SECONDS = 0.05f;
constexpr float DEAD_BAND = 0.02f;
constexpr float MIN_HZ = 20.0f, MAX_HZ = 20000.0f;
constexpr float BASS_CUT_HZ = 250.0f;
constexpr float RETUNE_HZ = 0.5f;
constexpr float CROSS_FEED = 0.15f;
constexpr float COMB_OUT_GAIN = 0.25f;
// Delay lengths in frames at 44100 Hz, from about 25 ms (1116) to 31 ms (1356). Another output
// rate would need other lengths to keep the same room sound.
constexpr std::array<size_t, 4> COMB_LEFT_FRAMES = {1116, 1188, 1277, 1356};
constexpr std::array<size_t, 2> ALLPASS_LEFT_FRAMES = {225, 556};
// The right side's delays are offset so the two channels decorrelate.
constexpr size_t STEREO_SPREAD_FRAMES = 23;

// The stretcher's chosen engine: see the "DSP chain" notes in bench/README.md.
constexpr dsp::StretchEngine DEFAULT_ENGINE = dsp::StretchEngine::Finer;

// Tempo and track rate multiply, so each bound pairs the extremes of both. A time ratio is output
// per input, hence the smallest comes from the fastest tempo and highest rate: tempo 2 at 192000
// Hz gives 44100 / 384000, about 0.115.
dsp::StretchBridge::Limits stretch_limits() {
  return dsp::StretchBridge::Limits{
      .max_in_frames = DeckDsp::MAX_INPUT_FRAMES,
      .max_out_frames = DeckDsp::MAX_BLOCK_FRAMES,
      .min_time_ratio = 1.0 / (TEMPO_MAX * DeckDsp::MAX_TRACK_RATE_HZ / DeckDsp::OUTPUT_RATE_HZ),
      .max_time_ratio = 1.0 / (TEMPO_MIN * DeckDsp::MIN_TRACK_RATE_HZ / DeckDsp::OUTPUT_RATE_HZ),
      .min_pitch_scale = std::exp2(PITCH_MIN / 12.0) * DeckDsp::MIN_TRACK_RATE_HZ / DeckDsp::OUTPUT_RATE_HZ,
      .max_pitch_scale = std::exp2(PITCH_MAX / 12.0) * DeckDsp::MAX_TRACK_RATE_HZ / DeckDsp::OUTPUT_RATE_HZ,
      .max_stretch = std::exp2(PITCH_MAX / 12.0) / TEMPO_MIN,
  };
}

// A rate of 0 is read as the output rate, which also keeps the ratios derived from it from
// dividing by zero. Otherwise 4000 becomes 8000.
uint32_t clamp_track_rate(uint32_t track_rate_hz) {
  return track_rate_hz == 0 ? DeckDsp::OUTPUT_RATE_HZ
                            : std::clamp(track_rate_hz, DeckDsp::MIN_TRACK_RATE_HZ, DeckDsp::MAX_TRACK_RATE_HZ);
}

// Frames of a track at another rate are read one per output frame; the
// stretcher's transposition puts them back at their true pitch.
double pitch_scale_for(float pitch, uint32_t rate_hz) {
  // Pitch is in semitones: +12 at 44100 Hz gives 2.0. A 22050 Hz track at pitch 0 gives 0.5,
  // undoing the octave it gains by being read at twice its rate.
  return std::exp2(static_cast<double>(pitch) / 12.0) * rate_hz / DeckDsp::OUTPUT_RATE_HZ;
}

float clamp_hz(float hz) {
  return std::clamp(hz, MIN_HZ, MAX_HZ);
}

// Denormals in the reverb tail and filter memories cost orders of magnitude
// more CPU than normal numbers; flush them for the duration of one buffer.
class DenormalGuard {
 public:
#if defined(__SSE__)
  DenormalGuard() : saved_(_mm_getcsr()) {
    // The OR leaves the rounding mode and exception masks as they were. This register belongs to
    // the thread, so the destructor must put the old value back or the caller's arithmetic would
    // change too.
    _mm_setcsr(saved_ | 0x8040);
  }  // FTZ | DAZ
  ~DenormalGuard() {
    _mm_setcsr(saved_);
  }

 private:
  unsigned saved_;
#endif
};

}  // namespace

struct DeckDsp::Impl {
  // All buffers and delay lines get their full size here, so that rendering has nothing to
  // allocate.
  Impl(dsp::StretchEngine engine, bool with_spare)
      : guard(engine, stretch_limits(), with_spare), limiter(SAMPLE_RATE_HZ) {
    for (size_t i = 0; i < COMB_LEFT_FRAMES.size(); ++i) {
      combs_left.emplace_back(COMB_LEFT_FRAMES[i]);
      // The first pair, for example, is 1116 frames on the left and 1139 on the right.
      combs_right.emplace_back(COMB_LEFT_FRAMES[i] + STEREO_SPREAD_FRAMES);
    }
    for (size_t i = 0; i < ALLPASS_LEFT_FRAMES.size(); ++i) {
      allpass_left.emplace_back(ALLPASS_LEFT_FRAMES[i]);
      allpass_right.emplace_back(ALLPASS_LEFT_FRAMES[i] + STEREO_SPREAD_FRAMES);
    }
    stretch_in_left.assign(MAX_INPUT_FRAMES, 0.0f);
    stretch_in_right.assign(MAX_INPUT_FRAMES, 0.0f);
    stretch_out_left.assign(MAX_BLOCK_FRAMES, 0.0f);
    stretch_out_right.assign(MAX_BLOCK_FRAMES, 0.0f);
    pre_fader.assign(2 * size_t{MAX_BLOCK_FRAMES}, 0.0f);
    // The coefficients must match lp_hz and hp_hz from the start: update_filters() retunes only
    // when a corner moves away from those stored values.
    for (Biquad* b : {&lp_left, &lp_right})
      b->set_lowpass(lp_hz, SAMPLE_RATE_HZ);
    for (Biquad* b : {&hp_left, &hp_right})
      b->set_highpass(hp_hz, SAMPLE_RATE_HZ);
  }

  void update_pitch(float new_pitch, uint32_t rate_hz) {
    // A stored pitch of NaN makes this comparison false, so the scale is sent again even if
    // nothing changed. swap_stretcher() relies on that.
    if (std::fabs(new_pitch - pitch) <= std::numeric_limits<float>::epsilon() && rate_hz == track_rate_hz)
      return;
    pitch = new_pitch;
    track_rate_hz = rate_hz;
    guard.active().set_pitch_scale(pitch_scale_for(pitch, rate_hz));
  }

  void update_filters(float target, uint32_t n, float k) {
    // One-pole smoothing with a step that depends on the block length, so the glide takes the same
    // time at any buffer size. For 441 frames (10 ms) a is 1 - exp(-0.2), about 0.18; for n = 0 it
    // is 0 and the cutoff stays put.
    float a = 1.0f - std::exp(-(static_cast<float>(n) / SAMPLE_RATE_HZ) / SMOOTHING_SECONDS);
    a = std::clamp(a, 0.0f, 1.0f);
    cutoff = cutoff + (target - cutoff) * a;

    const float c = cutoff;
    float lp = MAX_HZ, hp_control = MIN_HZ;
    if (c >= DEAD_BAND) {
      // Exponential sweep, even to the ear: 0.5 gives about 283 Hz and 1.0 gives 4000 Hz.
      hp_control = clamp_hz(20.0f * std::pow(200.0f, std::min(c, 1.0f)));
    } else if (c <= -DEAD_BAND) {
      // The mirror sweep downwards: -0.5 gives about 1549 Hz and -1.0 gives 120 Hz.
      lp = clamp_hz(20000.0f * std::pow(0.006f, std::min(-c, 1.0f)));
    }  // else the dead band, NaN included: both filters wide open
    // The bass cut lifts the high-pass to 250 Hz but never lowers one the
    // cutoff control already holds higher: a cut must not let bass back in.
    const float cut_to = std::max(BASS_CUT_HZ, hp_control);
    // Weight k blends between the control's corner and the cut. With the control at 20 Hz, k = 0.5
    // gives 135 Hz; with it at 4000 Hz, cut_to is 4000 as well and k has no effect.
    const float hp = clamp_hz(cut_to * k + (1.0f - k) * hp_control);

    // The comparison is with the corner last set, not last computed, so a slow drift adds up and
    // still triggers a retune once it exceeds 0.5 Hz.
    if (std::fabs(lp - lp_hz) > RETUNE_HZ) {
      lp_left.set_lowpass(lp, SAMPLE_RATE_HZ);
      lp_right.set_lowpass(lp, SAMPLE_RATE_HZ);
      lp_hz = lp;
    }
    if (std::fabs(hp - hp_hz) > RETUNE_HZ) {
      hp_left.set_highpass(hp, SAMPLE_RATE_HZ);
      hp_right.set_highpass(hp, SAMPLE_RATE_HZ);
      hp_hz = hp;
    }
  }

  std::vector<Comb> combs_left, combs_right;
  std::vector<AllPass> allpass_left, allpass_right;
  // Filter and reverb memories back to silence: after a non-finite value got
  // past them they would otherwise ring it for ever.
  void clear_memories() {
    for (Biquad* b : {&lp_left, &lp_right, &hp_left, &hp_right})
      b->clear();
    for (auto* bank : {&combs_left, &combs_right})
      for (Comb& c : *bank)
        c.clear();
    for (auto* bank : {&allpass_left, &allpass_right})
      for (AllPass& a : *bank)
        a.clear();
  }

  std::vector<float> stretch_in_left, stretch_in_right, stretch_out_left, stretch_out_right;
  std::vector<float> pre_fader;  // interleaved
  dsp::StretchGuard guard;
  dsp::SafetyLimiter limiter;
  // Set once the command thread has been told, so the same need is not reported at every buffer;
  // take_retired_stretcher() clears it.
  bool service_requested = false;
  float tempo = 1.0f;
  float pitch = 0.0f;
  float cutoff = 0.0f;
  float lp_hz = MAX_HZ;
  float hp_hz = MIN_HZ;
  float reverb = 0.0f, volume = 0.8f, bass_kill = 0.0f;
  uint32_t track_rate_hz = OUTPUT_RATE_HZ;
  // Source frames owed to the next buffer: the fractional part of
  // n x tempo x rate ratio, so the average speed is exact.
  double input_carry = 0.0;
  // Output frames per input frame at this buffer's tempo, rate and nudge.
  double time_ratio = 1.0;
  Biquad lp_left, lp_right, hp_left, hp_right;
};

DeckDsp::DeckDsp() : DeckDsp(DEFAULT_ENGINE) {}

DeckDsp::DeckDsp(dsp::StretchEngine engine) : impl_(new Impl(engine, true)) {}

DeckDsp::DeckDsp(SpareLater) : impl_(new Impl(DEFAULT_ENGINE, false)) {}

DeckDsp::~DeckDsp() {
  // Impl is complete only in this file, and the class cannot be copied, so the pointer has one
  // owner.
  delete impl_;
}

uint32_t DeckDsp::begin_buffer(const DeckParams& params, uint32_t n, uint32_t track_rate_hz, double speed_factor) {
  Impl& s = *impl_;
  // process() applies the same limit, so both calls agree on the block length.
  n = std::min(n, MAX_BLOCK_FRAMES);
  // The control is clamped before the nudge and the product again after it: at TEMPO_MAX a factor
  // above 1 changes nothing.
  const float tempo =
      clamp_control(static_cast<float>(clamp_control(params.tempo.load(), TEMPO_MIN, TEMPO_MAX) * speed_factor),
                    TEMPO_MIN, TEMPO_MAX);
  const float pitch = clamp_control(params.pitch.load(), PITCH_MIN, PITCH_MAX);
  const uint32_t rate_hz = clamp_track_rate(track_rate_hz);
  s.update_pitch(pitch, rate_hz);

  // A NaN cutoff would poison the smoother for good; read it as the centre.
  const float raw_cutoff = params.cutoff.load();
  const float target = std::isnan(raw_cutoff) ? 0.0f : clamp_control(raw_cutoff, CUTOFF_MIN, CUTOFF_MAX);

  // The two relaxed loads may come from different moments. Any mix still yields a k between 0 and
  // 1.
  const uint64_t remaining = params.bass_kill_remaining.load(std::memory_order_relaxed);
  const uint64_t total = params.bass_kill_total.load(std::memory_order_relaxed);
  float k = 0.0f;
  if (remaining != 0 && total != 0) {
    const float r = static_cast<float>(remaining) / static_cast<float>(total);
    // Full cut until a quarter of the span is left, then a linear release: 1000 of 8000 frames
    // remaining gives r = 0.125 and k = 0.5.
    k = r > 0.25f ? 1.0f : 4.0f * r;
  }
  s.update_filters(target, n, k);

  s.tempo = tempo;
  s.reverb = clamp_control(params.reverb.load(), REVERB_MIN, REVERB_MAX);
  s.volume = clamp_control(params.volume.load(), VOLUME_MIN, VOLUME_MAX);
  s.bass_kill = k;

  // An empty block has taken over the controls by now but must leave the carry and the time ratio
  // alone.
  if (n == 0)
    return 0;
  const double in_per_out = static_cast<double>(tempo) * rate_hz / OUTPUT_RATE_HZ;
  s.time_ratio = 1.0 / in_per_out;
  // At tempo 1 a 48000 Hz track needs 557.28 frames per 512 output frames. Three blocks get 557
  // while the carry grows to about 0.84; the fourth reaches 558.12 and gets 558.
  const double exact = static_cast<double>(n) * in_per_out + s.input_carry;
  const double whole = std::floor(exact);
  s.input_carry = exact - whole;
  // At tempo 2 and 192000 Hz a full block needs at most 71332 frames, and the buffers hold 71334.
  return std::min(static_cast<uint32_t>(whole), MAX_INPUT_FRAMES);
}

// The caller fills both channels between begin_buffer() and process(), with at most
// MAX_INPUT_FRAMES each.
float* DeckDsp::input_left() {
  return impl_->stretch_in_left.data();
}

float* DeckDsp::input_right() {
  return impl_->stretch_in_right.data();
}

void DeckDsp::process(uint32_t in_len, uint32_t n, float* out) {
  // An empty grid has count 0, so the stretcher receives a null beats pointer.
  process(in_len, n, out, BeatGrid{});
}

void DeckDsp::process(uint32_t in_len, uint32_t n, float* out, const BeatGrid& grid) {
  Impl& s = *impl_;
  n = std::min(n, MAX_BLOCK_FRAMES);
  if (n == 0)
    return;
  in_len = std::min(in_len, MAX_INPUT_FRAMES);
  DenormalGuard denormals;

  float* xl = s.stretch_out_left.data();
  float* xr = s.stretch_out_right.data();
  s.guard.before_process();
  // The ratio is the one begin_buffer() computed, nudge included, so the beats are placed at the
  // speed this input was counted for.
  const dsp::StretchBridge::Beats beats{s.time_ratio, grid.frames, grid.count, grid.first_input};
  s.guard.active().process(s.stretch_in_left.data(), s.stretch_in_right.data(), in_len, xl, xr, n,
                           grid.count > 0 ? &beats : nullptr);
  s.guard.after_process(xl, xr, n);  // a poisoned stretcher is replaced, its output silenced

  // A linear crossfade scaled by the volume: reverb 0.25 and volume 0.8 give 0.2 wet and 0.6 dry.
  const float wet_gain = s.reverb * s.volume;
  const float dry_gain = (1.0f - s.reverb) * s.volume;
  float* pre = s.pre_fader.data();
  for (uint32_t i = 0; i < n; ++i) {
    // Both filters run in series even when wide open, so their memories stay continuous as the
    // cutoff leaves the dead band.
    const float dl = s.hp_left.process(s.lp_left.process(xl[i]));
    const float dr = s.hp_right.process(s.lp_right.process(xr[i]));

    const float in_l = dl + CROSS_FEED * dr;
    const float in_r = dr + CROSS_FEED * dl;
    float comb_l = 0.0f, comb_r = 0.0f;
    // The four combs run in parallel on the same input, and their sum is scaled by 0.25, an
    // average. The all-passes below run in series, each fed by the one before.
    for (Comb& c : s.combs_left)
      comb_l += c.process(in_l);
    for (Comb& c : s.combs_right)
      comb_r += c.process(in_r);
    float wl = comb_l * COMB_OUT_GAIN, wr = comb_r * COMB_OUT_GAIN;
    for (AllPass& a : s.allpass_left)
      wl = a.process(wl);
    for (AllPass& a : s.allpass_right)
      wr = a.process(wr);

    out[2 * i] = wl * wet_gain + dl * dry_gain;
    out[2 * i + 1] = wr * wet_gain + dr * dry_gain;
    // Mixed afresh rather than divided out of the faded signal, which would be impossible at
    // volume 0.
    pre[2 * i] = wl * s.reverb + dl * (1.0f - s.reverb);
    pre[2 * i + 1] = wr * s.reverb + dr * (1.0f - s.reverb);
  }
  // The limiter works on the finished block, so clearing the memories takes effect from the next
  // one.
  if (s.limiter.process(out, n) > 0)
    s.clear_memories();
}

// Valid until the next process() call overwrites it; frames past that call's n are left from
// earlier blocks.
const float* DeckDsp::pre_fader_output() const {
  return impl_->pre_fader.data();
}

void DeckDsp::reset() {
  // The input carry, less than one frame, stays as well.
  impl_->guard.active().reset();
}

bool DeckDsp::stretcher_service_due() const {
  return impl_->guard.wants_service() && !impl_->service_requested;
}
void DeckDsp::mark_stretcher_service_requested() {
  impl_->service_requested = true;
}
std::unique_ptr<DeckDsp::Stretcher> DeckDsp::take_retired_stretcher() {
  // Clearing the mark lets a stand-by that is still missing be reported again.
  impl_->service_requested = false;  // being served now
  return impl_->guard.take_retired();
}
bool DeckDsp::wants_spare_stretcher() const {
  return !impl_->guard.has_spare();
}
std::unique_ptr<DeckDsp::Stretcher> DeckDsp::give_spare_stretcher(std::unique_ptr<Stretcher> spare) {
  return impl_->guard.give_spare(std::move(spare));
}
std::unique_ptr<DeckDsp::Stretcher> DeckDsp::build_spare_stretcher() const {
  return impl_->guard.build();
}
uint64_t DeckDsp::stretcher_resets() const {
  return impl_->guard.resets();
}

std::unique_ptr<dsp::StretchBridge> DeckDsp::make_spare_stretcher() const {
  return impl_->guard.build();
}

uint64_t DeckDsp::prime_stretcher(dsp::StretchBridge& stretcher,
                                  const dsp::StretchBridge::Source& source,
                                  uint64_t target,
                                  const DeckParams& params,
                                  uint32_t track_rate_hz) {
  // The clamps and ratio match begin_buffer(), so the primed stretcher suits the first block it
  // renders. A nudge is not included.
  const float tempo = clamp_control(params.tempo.load(), TEMPO_MIN, TEMPO_MAX);
  const float pitch = clamp_control(params.pitch.load(), PITCH_MIN, PITCH_MAX);
  const uint32_t rate_hz = clamp_track_rate(track_rate_hz);
  stretcher.set_pitch_scale(pitch_scale_for(pitch, rate_hz));
  const double in_per_out = static_cast<double>(tempo) * rate_hz / OUTPUT_RATE_HZ;
  // Output frames per input frame: tempo 1 at 22050 Hz passes 2.0.
  return stretcher.prime_at(source, static_cast<int64_t>(target), 1.0 / in_per_out);
}

void DeckDsp::swap_stretcher(std::unique_ptr<dsp::StretchBridge>& other) {
  Impl& s = *impl_;
  s.guard.swap_active(other);
  // The filters' memory belongs to the old place (maybe long ago, before a
  // stop): carried into the new start it would thump. The reverb's tail
  // rings on.
  for (Biquad* b : {&s.lp_left, &s.lp_right, &s.hp_left, &s.hp_right})
    b->clear_state();
  // The next buffer hands the controls to the new stretcher afresh.
  s.pitch = std::numeric_limits<float>::quiet_NaN();
  // The fraction was owed at the old place; kept, it could add a source frame to the new start.
  s.input_carry = 0.0;
}

double DeckDsp::emitted_source_frames() const {
  return impl_->guard.active().emitted_source_frames();
}

float DeckDsp::smoothed_cutoff() const {
  return impl_->cutoff;
}
// Can differ from the computed corner by up to RETUNE_HZ, since smaller moves are skipped.
float DeckDsp::lp_hz() const {
  return impl_->lp_hz;
}
float DeckDsp::hp_hz() const {
  return impl_->hp_hz;
}
float DeckDsp::bass_kill() const {
  return impl_->bass_kill;
}
double DeckDsp::pitch_scale() const {
  return impl_->guard.active().pitch_scale();
}
uint32_t DeckDsp::stretcher_latency_frames() const {
  return impl_->guard.active().latency_frames();
}
// Read from the active stretcher, so after a swap the figure is that of the new one.
uint64_t DeckDsp::stretcher_underrun_frames() const {
  return impl_->guard.active().underrun_frames();
}

}  // namespace tavrin
