#pragma once
// DeckDsp: one deck's processing chain — time-stretch/pitch-shift (Rubber Band),
// low-pass + high-pass biquads driven by the bipolar cutoff (plus the SyncPlay
// bass cut), a stereo Schroeder reverb and the volume gain.
//
// Threads: built (and its stretcher pre-warmed) off the real-time thread;
// afterwards touched only by the deck's render callback under the deck lock.
// begin_buffer(), process() and reset() never allocate, lock or log.
#include <cstdint>
#include <memory>

#include "dsp/deck_params.h"
#include "dsp/stretch_bridge.h"

namespace tavrin {

class DeckDsp {
 public:
  // Largest buffer rendered in one call; the render callback splits larger ones.
  static constexpr uint32_t MAX_BLOCK_FRAMES = 8192;
  // Highest track rate served at full speed (input buffers are sized for it).
  static constexpr uint32_t MAX_TRACK_RATE_HZ = 192000;
  // Lowest track rate served at its true speed; slower rates are read as this.
  static constexpr uint32_t MIN_TRACK_RATE_HZ = 8000;
  // The fixed rate of every deck's stream, and of the filters and the reverb.
  static constexpr uint32_t OUTPUT_RATE_HZ = 44100;
  // Room for the source frames of the largest buffer at tempo 2.0 from a
  // MAX_TRACK_RATE_HZ track, plus the carried fraction.
  static constexpr uint32_t MAX_INPUT_FRAMES =
      static_cast<uint32_t>((uint64_t{MAX_BLOCK_FRAMES} * 2 * MAX_TRACK_RATE_HZ + OUTPUT_RATE_HZ - 1) /
                            OUTPUT_RATE_HZ) +
      2;

  // Builds the chain and pre-warms its stretcher (tens of milliseconds of
  // work): call off the real-time thread.
  DeckDsp();
  // The same with a chosen stretcher engine (for measurements).
  explicit DeckDsp(dsp::StretchEngine engine);
  // Without the stand-by stretcher, which then comes through
  // give_spare_stretcher() (so that starting the engine waits for one
  // stretcher per deck, not two).
  struct SpareLater {};
  explicit DeckDsp(SpareLater);
  ~DeckDsp();
  DeckDsp(const DeckDsp&) = delete;
  DeckDsp& operator=(const DeckDsp&) = delete;

  // Once per buffer of n output frames (1..MAX_BLOCK_FRAMES): reads `params`
  // with their clamps, updates pitch/transposition (with the track-rate ratio),
  // cutoff smoothing, bass-cut weight and filter coefficients. Returns in_len,
  // the number of source frames to feed for this buffer: n x tempo x
  // (track_rate / 44100), with the fractional remainder carried to the next
  // buffer so the average speed is exact. `speed_factor` scales the tempo
  // for this buffer only (a nudge); the product stays within the tempo range.
  uint32_t begin_buffer(const DeckParams& params, uint32_t n, uint32_t track_rate_hz, double speed_factor = 1.0);

  // Room for the in_len source frames of the current buffer (deinterleaved).
  float* input_left();
  float* input_right();

  // Where the deck's beats fall against this buffer's input: the grid in
  // source frames (ascending) and the source frame of the first input frame.
  // Given while the input runs straight on from there, it lets a slowed
  // stretcher put every beat alike (see dsp::HopLock).
  struct BeatGrid {
    const uint64_t* frames = nullptr;
    size_t count = 0;
    uint64_t first_input = 0;
  };

  // Stretches in_len input frames to exactly n output frames, runs filters,
  // reverb and volume, and writes n interleaved stereo frames to `out`.
  void process(uint32_t in_len, uint32_t n, float* out, const BeatGrid& grid);
  void process(uint32_t in_len, uint32_t n, float* out);
  // The last process() call's n frames as they were before the volume (the
  // fader): what headphone pre-listen hears. Interleaved stereo.
  const float* pre_fader_output() const;

  // After a jump in the source (seek, stop, a new track): drops the audio
  // still inside the stretcher so none of the old place sounds, and restarts
  // it primed with silence (the next input comes out after the usual
  // latency). Filter and reverb memories are kept, so a reverb tail rings on.
  // Call between buffers, before begin_buffer().
  void reset();

  // --- the stand-by stretcher (dsp/stretch_guard.h) ---
  // A stretcher whose output turns non-finite is swapped for a pre-warmed
  // stand-by during process(); the command thread then collects the
  // poisoned one and builds the next stand-by.
  using Stretcher = dsp::StretchBridge;
  // Render callback or command thread, deck lock held: whether a poisoned
  // stretcher waits to be collected or the stand-by is missing, and no one
  // has been told yet; mark_stretcher_service_requested() records the telling.
  bool stretcher_service_due() const;
  void mark_stretcher_service_requested();
  // Command thread, deck lock held, O(1).
  std::unique_ptr<Stretcher> take_retired_stretcher();
  bool wants_spare_stretcher() const;
  // Returns `spare` when one is there already (free it after unlocking).
  std::unique_ptr<Stretcher> give_spare_stretcher(std::unique_ptr<Stretcher> spare);
  // Command thread, no lock: a new pre-warmed stand-by (tens of milliseconds).
  std::unique_ptr<Stretcher> build_spare_stretcher() const;
  // Poisoned stretchers replaced so far.
  uint64_t stretcher_resets() const;

  // ---- Primed starts: a spare stretcher is primed off the real-time thread
  // and then exchanged with the chain's own under the deck lock. ----

  // A stretcher like the chain's own, pre-warmed (call off the real-time thread).
  std::unique_ptr<dsp::StretchBridge> make_spare_stretcher() const;
  // Off the real-time thread, on a stretcher that no render uses: primes it so
  // that its next output frame is source frame `target`, at the tempo and
  // pitch in `params` for a track at `track_rate_hz`. Returns the source
  // frames it read from the target on.
  static uint64_t prime_stretcher(dsp::StretchBridge& stretcher,
                                  const dsp::StretchBridge::Source& source,
                                  uint64_t target,
                                  const DeckParams& params,
                                  uint32_t track_rate_hz);
  // Under the deck lock, O(1): puts `other` in the chain and hands back the
  // stretcher it replaces (nothing when that one had gone non-finite: the
  // stand-by service collects it). Filter and reverb memories are kept.
  void swap_stretcher(std::unique_ptr<dsp::StretchBridge>& other);
  // Track frames the sound has moved since the stretcher was last primed
  // (negative while the silence of a plain reset comes out).
  double emitted_source_frames() const;

  // Inspection for tests and measurements; call from the thread that renders
  // (or while nothing renders).
  float smoothed_cutoff() const;  // the smoothed cutoff control, -1..1
  float lp_hz() const;            // corner of the current low-pass coefficients
  float hp_hz() const;            // corner of the current high-pass coefficients
  float bass_kill() const;        // bass-cut weight k of the last buffer, 0..1
  double pitch_scale() const;     // transposition handed to the stretcher
  // Input-to-output delay at tempo 1: how long zero input must keep running
  // after the source ends for its last frames to come out.
  uint32_t stretcher_latency_frames() const;
  uint64_t stretcher_underrun_frames() const;  // output frames the stretcher could not fill

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace tavrin
