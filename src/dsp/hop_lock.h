#pragma once
// HopLock: chooses the time ratio of each of R3's hops (short window) so that
// every beat of a slowed or sped-up deck falls at the same place on the hop
// grid.
//
// Slowed down, R3 keeps a sound's place inside the hop whose window centre
// is nearest it instead of stretching it, so a beat comes out early or late
// by up to half an input hop times the stretch, by where it falls on the hop
// grid: over a track's beats a sawtooth 3.9 ms wide at tempo 0.667 and 8 ms
// at 0.5. With every beat in the middle of its place on the saw, every beat
// sits where the first one does, and the start can place that one exactly.
//
// The hops R3 takes at a time ratio r (as measured): the output hop it aims
// for is 512 frames for r from 1 to 1.5, 512 * 2^(2 log10 r) below 1 and
// 512 * 2^(2 log10 (r - 0.5)) above 1.5 (at most 640); the input hop is that
// over r, rounded down; the output hop is the input hop times r, its
// fraction carried. A ratio set before the feed that completes a hop sets that
// hop's output and the next hop's input. So each hop can move the grid by
// whole input frames while the output made so far keeps to the line the
// tempo draws: a pair of hops, one taking more input and one less, shifts the
// grid and leaves the output where it was. Near time ratio 1.7 a hop's output
// and input move almost in proportion whatever its ratio, and a pair can
// shift the grid by a few frames only; a group of three (two hops one way,
// one the other) shifts it by forty.
//
// Pure arithmetic: construction allocates (the hop table itself is built once
// and shared); choose() never allocates and runs in bounded time, for the
// real-time thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::dsp {

class HopLock {
 public:
  // Where a hop must end, in input frames after a sound, for the sound to
  // come out alike on every beat, at ratio r with nominal input hop h0.
  // Slowed: in the middle of its place on the hop grid (as far from both of
  // the saw's jumps as it can be), measured on clicks at tempos 0.5 to 0.83
  // (bench/stretch_steer/steer_probe.cpp), within about 10 frames of
  // 520 + 2.5 h0. Sped up there is no saw: where a click comes out against
  // its place on the grid is a wavy line with steps, and two places can be
  // 2-4 ms apart. 190 + 2 h0 (a window centre just after the beat) is where
  // clicks with and without a kick under them came out alike and closest
  // together, over every place tried at tempos 1.15 to 1.4
  // (bench/stretch_steer/steered_clicks.cpp).
  static int64_t lock_offset(double r);
  // Hops taken at the deck's own ratio on either side of a beat, so every
  // beat is stretched alike.
  static constexpr int HOPS_BEFORE = 2;
  static constexpr int HOPS_AFTER = 2;
  // How many hops ahead of a beat the plan starts.
  static constexpr int HORIZON_HOPS = 24;
  // Sped up, a hop ending this many input frames from the lock point
  // counts as on it (a click moves by about 0.01 ms per frame there).
  static constexpr int SPED_UP_TOLERANCE = 8;
  // A hop's ratio stays within this factor of the deck's.
  static constexpr double MAX_SWING = 1.6;
  // Sped up, a balanced pair of hops that both compress shifts the grid by a
  // few frames only; a hop that stretches (ratio 1 to 1.5, where its output
  // stays 512 frames whatever its input) shifts it by a hundred or more. So
  // sped up, a hop may go up to this ratio, past MAX_SWING if need be (the
  // hop lock locks every beat of the model in bench/README.md to tempo 1.5).
  static constexpr double SPED_UP_REACH = 1.35;
  // Faster than tempo 1.34 (ratios below FAST_BELOW) that reach misses more
  // beats, and a hop may go up to FAST_REACH: on clicks through the bridge
  // the runs with a click more than 2 ms off fell from 14 to 6 of 143 (2 of
  // 144 with the plan's lag margin), and a held chord's level wobbles no
  // more (bench/README.md).
  static constexpr double FAST_BELOW = 0.746;
  static constexpr double FAST_REACH = 1.5;

  HopLock();

  // The input hop R3 takes at time ratio r.
  static int input_hop(double r);

  // The time ratio for the hop the next feed completes, for a deck whose own
  // ratio is r. to_lock: input frames from the end of that feed to where a
  // hop must end for the beat (its lock_offset() after it). lag: output frames the
  // output made so far is short of the line the tempo draws (negative: ahead).
  // Returns r when the grid already lands, or nothing can be done yet.
  double choose(double r, int64_t to_lock, double lag);

  // Forgets a pair half taken (after a jump or a change of the deck's ratio).
  void reset() { pending_count_ = 0; }

  // Learns which grid shifts a pair or a group of three hops can make at
  // ratio r with the output kept on the line, and how many hops each
  // remainder needs. About a million steps of arithmetic; choose() calls it
  // when r changes.
  void prepare(double r);

 private:
  struct Span {
    double lo, hi;  // time ratios that give this input hop, inclusive
  };
  struct Reach {
    double lo, hi;  // output frames a hop can be off the line (empty if lo > hi)
  };
  bool span(int in, Span& s) const;
  double single(double r, int h0, int64_t free_in, double lag) const;
  double pair(double r, int h0, int64_t free_in, double lag, double& second, unsigned& total) const;
  double triple(double r, int h0, int64_t free_in, double lag, unsigned below);

  // Either hop's input range at the prepared ratio.
  int lowest_in(double r) const;
  int highest_in(double r) const;

  static const std::vector<Span>& spans();

  const std::vector<Span>& spans_;  // by input hop, from MIN_IN
  // The hops of a group after its first, in reverse order.
  double pending_[2] = {};
  int pending_count_ = 0;
  // At the prepared ratio: whether a balanced pair (or group of three) can
  // shift the grid by each amount (mod the nominal input hop), and the hops
  // each remainder (the grid's distance from the lock, mod the nominal hop)
  // still needs.
  static constexpr uint16_t UNREACHED = 0xffff;
  double prepared_ratio_ = 0.0;
  int tolerance_ = 0;  // input frames off the lock that count as on it
  int prepared_hop_ = 0;
  int lowest_ = 0, highest_ = 0;  // input hops within the swing
  std::vector<Reach> reach_;      // by input hop, from MIN_IN
  // What a pair of hops with each input sum can take up, over all the pairs.
  std::vector<Reach> pair_reach_;    // by input sum, from 2 * MIN_IN
  std::vector<uint8_t> shift_hops_;  // 2: by a pair, 3: by a group of three, 0: neither
  std::vector<int> shift_list_;
  // For each shift a group of three makes, one such group.
  struct Group {
    int in[3];
  };
  std::vector<Group> group_;       // by shift
  std::vector<int> group_shifts_;  // the shifts that have one
  size_t group_count_ = 0;
  std::vector<uint16_t> hops_needed_;
};

}  // namespace tavrin::dsp
