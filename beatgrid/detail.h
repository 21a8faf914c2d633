#pragma once
// The beat tracker's internal steps, exposed so that tests and benchmarks can
// reach each one on its own. Nothing outside beatgrid/, tests/ and bench/
// includes this; the program uses beatgrid.h.
//
// Threads: every function here is pure and may run on any thread at once.

#include <cstdint>
#include <span>
#include <vector>

#include "beatgrid/beatgrid.h"

namespace beatgrid::detail {

inline constexpr std::size_t FRAME_SIZE = 2048;
inline constexpr std::size_t HOP_SIZE = 512;
inline constexpr std::size_t BIN_COUNT = FRAME_SIZE / 2 + 1;

// The largest error of fast_atan2 against the exact angle, in radians. Phase
// deviations are wrapped into [-pi, pi) and summed over 1025 bins, then only
// compared against a threshold three times their local median; an error a few
// float steps of pi wide moves no onset. The test checks this bound.
inline constexpr float FAST_ATAN2_MAX_ERROR_RAD = 4.0e-7f;

// atan2 over a range reduction to [0, tan(pi/8)] and a degree-9 odd polynomial,
// branch-free so that the compiler vectorises loops over it. atan2(0, 0) is 0.
float fast_atan2(float y, float x);

// Number of frames analysed for n samples (0 below one frame).
std::size_t frame_count(std::size_t sample_count);

// Spectral weight of a bin at the given sample rate.
float bin_weight(std::size_t bin, uint32_t sample_rate);

struct PhaseDeviationInfo {
  uint32_t bin = 0;        // bin with the largest weighted contribution, 0 when none contributed
  float deviation = 0.0f;  // its wrapped deviation in radians, in [-pi, pi)
};

// Per-frame detection functions of one pass over the input.
struct FrameFunctions {
  std::vector<float> flux;   // weighted spectral flux
  std::vector<float> phase;  // weighted phase deviation
  std::vector<float> env;    // energy envelope
  std::vector<PhaseDeviationInfo> info;
  std::vector<float> rms;  // raw frame loudness
  std::vector<float> odf;  // log band flux for the fallback tracker (empty unless asked for)
};

// Runs the FFT pass and computes every per-frame function. with_odf adds the
// fallback tracker's onset strength at little extra cost.
FrameFunctions analyse_frames(std::span<const float> samples, uint32_t sample_rate, bool with_odf);

// Wrapped phase deviation of one bin, in [-pi, pi).
float wrap_deviation(float phase, float previous_phase, float expected_advance);

// The per-bin part of step 4 for one frame: sums the contributions and records
// the strongest bin. mags, phases, previous_phases and weights hold BIN_COUNT values.
float phase_deviation_frame(std::span<const float> mags,
                            std::span<const float> phases,
                            std::span<const float> previous_phases,
                            std::span<const float> weights,
                            PhaseDeviationInfo& info);

// Energy envelope from per-frame raw RMS values.
std::vector<float> energy_envelope(std::span<const float> rms);

// Mixes the three functions into one onset strength per frame.
std::vector<float> onset_strength(const FrameFunctions& f);

// Picks onset frame indices with the adaptive median threshold, the sustain
// check and the minimum gap of 4 frames.
std::vector<std::size_t> pick_onsets(std::span<const float> strength);

// Refined sample position of an onset at frame index i.
double refine_onset(std::size_t frame, const PhaseDeviationInfo& info);

// Folds a raw tempo into [100, 200): halve while above 160, then double while below 100.
double fold_bpm(double bpm);

// Median-interval BPM of integer onset positions (0.0 when there is none).
double median_interval_bpm(std::span<const uint64_t> onset_positions, uint32_t sample_rate);

// Result of the phase-locked tracker over the refined onsets.
struct TrackResult {
  double period = 0.0;               // final tracked period P in samples
  double adj = 0.0;                  // accumulated phase adjustment
  std::vector<double> beat_numbers;  // k of each onset (k of onset 0 is 0)
  bool finite = true;                // false when the tracker stopped on a non-finite period
};
TrackResult track_onsets(std::span<const double> refined, double p0);

// Lays out the grid from phase with period between the bounds set by the first
// and last refined onset.
std::vector<uint64_t> lay_out_grid(std::span<const double> refined, double phase, double period);

// Least-squares line position = intercept + slope * k.
struct Line {
  double intercept = 0.0;
  double slope = 0.0;
};
// Fits the line through (k, position), each point counting by its weight
// where weights are given; with trimming, refits once without the points
// further than trim from the first fit when at least two remain.
Line fit_line(std::span<const double> k, std::span<const double> pos, double trim, std::span<const double> weight = {});

// The onset detector with the least-squares grid, and the onsets it used.
struct OnsetGridResult {
  BeatGrid grid;
  std::vector<double> refined;  // refined onset positions
  double period = 0.0;          // beat period of the grid in samples (0 when none)
};
OnsetGridResult detect_onset_grid(const FrameFunctions& f, std::span<const float> samples, uint32_t sample_rate);

// Time of the sharpest energy rise, in 64-sample blocks, around the onset at
// the given frame: the sub-hop timing of an attack.
double attack_time(std::span<const float> samples, std::size_t frame);

// True when at least half of the grid's beats before the end of the window
// have a refined onset within period / 8.
bool grid_backed_by_onsets(const OnsetGridResult& r, uint64_t window_end);
// True when two tempos are the same or octaves of each other, within 2 %.
bool same_tempo(double a, double b);

// The fallback tracker on the log band flux: autocorrelation tempo, beats by
// dynamic programming. Returns an empty grid when the signal has no clear beat.
BeatGrid track_fallback(const FrameFunctions& f, uint32_t sample_rate);

// Beat frames by dynamic programming over an onset function (unit spread)
// at period p frames; leading and trailing beats that sit on nothing are dropped.
std::vector<std::size_t> dp_beats(const std::vector<double>& o, double p);

// Onset functions of a track envelope, one value per envelope block: the rise
// of the band's level across the block's start edge (level over the window
// starting there minus level over the window ending there), half-wave
// rectified and scaled to unit mean over the positive values.
struct AttackFunctions {
  std::vector<float> upper;         // above the bass: where an attack starts
  std::vector<float> low;           // kick and bass: which beats carry the weight
  std::vector<float> low_placed;    // the same, taken back by the low-pass's delay
  std::vector<float> upper_energy;  // the two bands' levels (mean square per block)
  std::vector<float> low_energy;
  std::vector<float> high_energy;  // the band above 2 kHz's, where a hat's attack stands out
  std::vector<float> low_held;     // the low band's, held at its peaks over a kick's ripple
  std::vector<double> low_prefix;  // running sum of the low band's block energies
  double low_scale = 1.0;          // the low band's overall level
  std::vector<double> mid_prefix;  // the same for the snare band (400 Hz to 2 kHz)
  double mid_scale = 1.0;
  std::vector<double> high_prefix;  // the same for the band above 2 kHz
  double high_scale = 1.0;
  uint32_t sample_rate = 0;
};
AttackFunctions attack_functions(const TrackEnvelope& envelope);

// Sample position of the attack nearest to `position`: the strongest rise of
// the upper band within `radius` samples, placed between blocks by a parabola.
// Negative when there is no rise in reach.
double attack_near(const AttackFunctions& a, double position, double radius);
// Where a beat found at `position` sounds: its attack (with the low band's
// rise taken back by the low-pass's delay), then back to where that rise
// leaves the floor before it, so that the beat sits where the kick or snare
// starts, not where its level has risen most.
double place_attack(const AttackFunctions& a, double position);

// Shift in samples that puts the fallback tracker's beats where the onset
// detector's grid sits relative to the same clicks.
inline constexpr double FALLBACK_OFFSET_SAMPLES = 1650.0;

}  // namespace beatgrid::detail
