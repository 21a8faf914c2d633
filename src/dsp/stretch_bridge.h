#pragma once
// StretchBridge: turns Rubber Band's real-time stretcher (which takes any
// amount of input and hands back whatever it has produced) into the deck's
// contract: every call consumes exactly in_len input frames and yields exactly
// n output frames, with pitch set apart from tempo and continuous history.
//
// Output goes through a reserve (a ring of already stretched frames) that is
// primed with silence at construction, so the hop-sized bursts in which the
// stretcher emits audio never leave a call short.
//
// Threads: constructed and pre-warmed off the real-time thread (all allocation
// happens there); afterwards set_pitch_scale(), process() and reset() are
// called only by the deck's render callback and never allocate, lock or log.
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/hop_lock.h"

namespace RubberBand {
class RubberBandStretcher;
}

namespace tavrin::dsp {

enum class StretchEngine {
  Faster,  // R2 with consistent pitch shifting
  Finer,   // R3 with the short window
};

class StretchBridge {
 public:
  // Largest input handed to the stretcher in one go; bigger calls are fed in
  // slices so its internal rings stay small and never grow on the fly.
  static constexpr uint32_t SLICE_FRAMES = 1024;
  // Frames of stretched audio kept in reserve ahead of each call, so the
  // hop-sized bursts in which the stretcher emits never leave a call short.
  // Deep enough for the sudden drop when the tempo jumps up across most of
  // its range (input inside the stretcher then yields less than planned).
  // A primed start fills it with real audio, so it adds no start latency,
  // only priming work: see bench/README.md for how it was sized.
  static constexpr uint32_t CUSHION_FRAMES = 2048;

  // Where priming reads the track from: `count` frames from `from`, which may
  // lie before the start or past the end (those frames are silence).
  class Source {
   public:
    virtual void read(int64_t from, uint32_t count, float* left, float* right) const = 0;

   protected:
    ~Source() = default;
  };

  struct Limits {
    uint32_t max_in_frames;   // largest in_len per call
    uint32_t max_out_frames;  // largest n per call
    double min_time_ratio;    // smallest n / in_len
    double max_time_ratio;    // largest n / in_len
    double min_pitch_scale;
    double max_pitch_scale;
    // Largest time ratio times pitch scale: a track's rate sets both, so the
    // largest ratio (slowest, lowest rate) never meets the largest scale.
    double max_stretch;
  };

  // Where a deck's beats fall, for one call. Slowed down, R3 puts a beat
  // early or late by where it falls on its hop grid; told where the beats
  // are, the bridge steers the grid so that every beat falls alike (see
  // HopLock), where it stretches by LOCK_MIN_RATIO or more (time ratio times
  // pitch scale), or sped up, between LOCK_SPED_UP_MIN and LOCK_SPED_UP_MAX.
  struct Beats {
    double time_ratio = 0.0;           // the deck's own ratio, output over input
    const uint64_t* frames = nullptr;  // the grid in source frames, ascending
    size_t count = 0;
    uint64_t first_input = 0;  // source frame of the call's first input frame
  };
  // Nearer 1 the saw is under 2 ms wide, and steering a hop grid that fine
  // takes more hops off the deck's ratio than it is worth (a held chord's
  // level wobbles 16 % more at tempo 0.83, 3 % at 0.8).
  static constexpr double LOCK_MIN_RATIO = 1.24;
  // Sped up, beats spread by where they fall on the hop grid as well (on
  // clicks through the bridge most within a millisecond but one now and
  // then 2-7 ms off at tempos 1.03 to 1.15, 1.5-13 ms wide at 1.15 to 1.4,
  // up to 10 ms at 2), and are steered from tempo 1.02 to the fastest a
  // deck goes (a 48 kHz track at tempo 2 is a stretch of 0.46). Steered,
  // clicks are within 0.9 ms at tempos 1.03 to 1.15 and spread 0.1-0.5 ms
  // at 1.15 to 1.3; faster, in 142 of 144 runs (tempo, beat length, rate,
  // kick) every click is within 2 ms, 2.5 ms in the worst (tempo 2 with
  // beats sync never speeds up that far). The price: many hops far off the
  // deck's ratio, and a held chord's level wobbles 10-50 % more at tempos
  // 1.03-1.3, 1-16 % faster (bench/README.md).
  static constexpr double LOCK_SPED_UP_MAX = 0.98;
  static constexpr double LOCK_SPED_UP_MIN = 0.45;

  StretchBridge(StretchEngine engine, const Limits& limits);
  ~StretchBridge();
  StretchBridge(const StretchBridge&) = delete;
  StretchBridge& operator=(const StretchBridge&) = delete;

  // Frequency ratio of the output against the input (1.0 = unchanged).
  void set_pitch_scale(double scale);
  double pitch_scale() const { return pitch_scale_; }

  // Consumes in_len frames of each input channel and writes exactly n frames
  // to each output channel. in_len may be 0 (the reserve covers the call).
  void process(const float* in_left,
               const float* in_right,
               uint32_t in_len,
               float* out_left,
               float* out_right,
               uint32_t n,
               const Beats* beats = nullptr);

  // Discards everything the stretcher and the reserve hold and leaves both
  // holding silence, so the next input comes out after the usual latency
  // with nothing of the old input ahead of it. Pitch scale and time ratio
  // are kept. Runs a few thousand frames of silence through the stretcher.
  void reset();

  // Off the real-time thread only (it may allocate): restarts the stretcher
  // at `time_ratio` so that its next output frame is source frame `target`.
  // Its start pad is fed with the audio before the target (not silence), its
  // start delay is dropped, and the reserve is filled with the audio from the
  // target on. Returns the source frames read from the target on; the caller
  // reads on from target + that.
  uint64_t prime_at(const Source& source, int64_t target, double time_ratio);

  // Source frames given out since the last prime_at(): every output frame
  // counts as 1 / time ratio of the call that took it, so this is how far the
  // sound has moved through the track. After a silent reset it starts at
  // minus the latency (the silence ahead of the first real frame).
  double emitted_source_frames() const { return emitted_source_frames_; }

  // Delay from input to output in output frames after a silent reset: the
  // stretcher's own start delay plus the reserve kept at start.
  uint32_t latency_frames() const { return latency_frames_; }
  // Frames currently waiting in the reserve.
  uint64_t reserve_frames() const { return write_count_ - read_count_; }
  // Frames that had to be filled with silence because the reserve ran dry
  // (0 in a healthy run), and stretched frames dropped for want of room.
  uint64_t underrun_frames() const { return underrun_frames_; }
  uint64_t overflow_frames() const { return overflow_frames_; }
  StretchEngine engine() const { return engine_; }

 private:
  void feed(const float* left, const float* right, uint32_t frames);
  void drain();
  void warm_up(const Limits& limits);
  uint64_t prime();
  // The stretcher's delay as far as it can be read from outside, in source
  // frames up to a constant: the reserve at the current ratio less the input
  // it still requires before its next hop.
  double held_latency() const;
  double held_latency(double time_ratio) const;
  void hold_latency();
  bool lock_applies(double time_ratio) const;
  // Feeds one call's input hop by hop, each hop's ratio chosen by the lock.
  void feed_locked(const float* left, const float* right, uint32_t frames, const Beats& beats);

  StretchEngine engine_;
  std::unique_ptr<RubberBand::RubberBandStretcher> stretcher_;
  double min_time_ratio_, max_time_ratio_;
  double time_ratio_ = 1.0;
  double pitch_scale_ = 1.0;
  // Reserve ring, power-of-two capacity; counters only grow.
  std::vector<float> ring_left_, ring_right_;
  uint64_t ring_mask_ = 0;
  uint64_t write_count_ = 0, read_count_ = 0;
  std::vector<float> scratch_left_, scratch_right_;  // overflow sink
  std::vector<float> zeros_;
  uint32_t latency_frames_ = 0;
  double emitted_source_frames_ = 0.0;
  // The latency the servo holds (see held_latency()): what a start left.
  double latency_target_ = 0.0;
  double latency_mean_ = 0.0;
  uint32_t settle_calls_ = 0;
  std::vector<float> prime_left_, prime_right_;
  HopLock lock_;
  int64_t fed_ = 0;          // input frames fed since the stretcher last restarted
  double lock_ratio_ = 0.0;  // the stretch (time ratio times pitch scale) in the last call that steered
  uint64_t underrun_frames_ = 0, overflow_frames_ = 0;
};

}  // namespace tavrin::dsp
