#include "dsp/hop_lock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::dsp {
namespace {

constexpr int MIN_IN = 200;
constexpr int MAX_IN = 900;
// Output frames of lag left alone: the output comes in whole frames.
constexpr double LAG_TOLERANCE = 1.0;
// A hop ending this many output frames' worth of stretch from the lock point
// counts as on it (0.14 ms at 44.1 kHz).
constexpr double LOCK_TOLERANCE_OUT = 6.0;
// Kept clear of the edges of each input hop's span of ratios, so a rounding
// inside the stretcher cannot tip the hop into its neighbour.
constexpr double SPAN_MARGIN = 2e-5;

double aimed_output_hop(double r) {
  double p = 512.0;
  if (r > 1.5)
    p = 512.0 * std::exp2(2.0 * std::log10(r - 0.5));
  else if (r < 1.0)
    p = 512.0 * std::exp2(2.0 * std::log10(r));
  return std::min(p, 640.0);
}

double hop_ratio(double r) {
  return aimed_output_hop(r) / r;
}

// The largest ratio whose input hop is at least `in` (the ratio's input hop
// falls as the ratio rises).
double highest_ratio_for(int in) {
  double lo = 0.2, hi = 4.0;
  for (int i = 0; i < 80; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (hop_ratio(mid) >= in)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

// The same for every stretcher: built once, on first use, and only read after.
const std::vector<HopLock::Span>& HopLock::spans() {
  static const std::vector<Span> table = [] {
    std::vector<Span> t(MAX_IN - MIN_IN + 1);
    for (int in = MIN_IN; in <= MAX_IN; ++in) {
      const double lo = highest_ratio_for(in + 1) * (1.0 + SPAN_MARGIN);
      const double hi = highest_ratio_for(in) * (1.0 - SPAN_MARGIN);
      t[in - MIN_IN] = lo < hi ? Span{lo, hi} : Span{0.0, 0.0};
    }
    return t;
  }();
  return table;
}

HopLock::HopLock() : spans_(spans()) {
  reach_.assign(MAX_IN - MIN_IN + 1, Reach{1.0, -1.0});
  pair_reach_.assign(2 * (MAX_IN - MIN_IN) + 1, Reach{1.0, -1.0});
  shift_hops_.assign(MAX_IN + 1, 0);
  shift_list_.assign(MAX_IN + 1, 0);
  hops_needed_.assign(MAX_IN + 1, 0);
}

int HopLock::input_hop(double r) {
  return static_cast<int>(std::floor(hop_ratio(r)));
}

bool HopLock::span(int in, Span& s) const {
  if (in < MIN_IN || in > MAX_IN)
    return false;
  s = spans_[in - MIN_IN];
  return s.hi > 0.0;
}

// One hop that takes up what is left of the grid's shift and the whole lag,
// the rest at the deck's ratio; 0 if there is none.
double HopLock::single(double r, int h0, int64_t free_in, double lag) const {
  double best = 0.0, best_cost = std::numeric_limits<double>::infinity();
  for (int64_t rest = 0; rest * h0 < free_in; ++rest) {
    const int64_t in = free_in - rest * h0;
    Span s;
    if (in > MAX_IN)
      continue;
    if (!span(static_cast<int>(in), s))
      break;
    const double want = r + lag / static_cast<double>(in);
    if (want < s.lo || want > s.hi || want < r / MAX_SWING || want > r * MAX_SWING)
      continue;
    const double cost = std::fabs(std::log(want / r));
    if (cost < best_cost) {
      best_cost = cost;
      best = want;
    }
  }
  return best;
}

int HopLock::lowest_in(double r) const {
  return std::max(MIN_IN, input_hop(r * MAX_SWING));
}

int HopLock::highest_in(double r) const {
  return std::min(MAX_IN, input_hop(r / MAX_SWING));
}

void HopLock::prepare(double r) {
  if (r == prepared_ratio_)
    return;
  prepared_ratio_ = r;
  const int h0 = input_hop(r);
  lowest_ = lowest_in(r);
  highest_ = highest_in(r);
  // What each input hop can move the output by against the line: its ratio
  // within its span and the swing allowed.
  const double swing_lo = r / MAX_SWING, swing_hi = r * MAX_SWING;
  for (int in = lowest_; in <= highest_; ++in) {
    Span s;
    Reach& reach = reach_[in - MIN_IN];
    const bool any = span(in, s) && std::max(s.lo, swing_lo) <= std::min(s.hi, swing_hi);
    reach = any ? Reach{in * (std::max(s.lo, swing_lo) - r), in * (std::min(s.hi, swing_hi) - r)} : Reach{1.0, -1.0};
  }
  auto shift_of = [h0](int in_sum, int hops) { return ((in_sum - hops * h0) % h0 + h0) % h0; };
  std::fill(shift_hops_.begin(), shift_hops_.end(), 0);
  std::fill(pair_reach_.begin(), pair_reach_.end(), Reach{1.0, -1.0});
  for (int in1 = lowest_; in1 <= highest_; ++in1) {
    const Reach& a = reach_[in1 - MIN_IN];
    if (a.lo > a.hi)
      continue;
    for (int in2 = in1; in2 <= highest_; ++in2) {
      const Reach& b = reach_[in2 - MIN_IN];
      if (b.lo > b.hi)
        continue;
      Reach& sum = pair_reach_[in1 + in2 - 2 * MIN_IN];
      sum = sum.lo > sum.hi ? Reach{a.lo + b.lo, a.hi + b.hi}
                            : Reach{std::min(sum.lo, a.lo + b.lo), std::max(sum.hi, a.hi + b.hi)};
      // Balanced: the two hops' outputs can sum to r times their inputs.
      if (a.lo + b.lo <= 0.0 && a.hi + b.hi >= 0.0)
        shift_hops_[shift_of(in1 + in2, 2)] = 2;
    }
  }
  // A group of three: a pair that takes up what a third hop leaves.
  for (int sum = 2 * lowest_; sum <= 2 * highest_; ++sum) {
    const Reach& p = pair_reach_[sum - 2 * MIN_IN];
    if (p.lo > p.hi)
      continue;
    for (int in = lowest_; in <= highest_; ++in) {
      const Reach& c = reach_[in - MIN_IN];
      if (c.lo <= c.hi && p.lo + c.lo <= 0.0 && p.hi + c.hi >= 0.0 && shift_hops_[shift_of(sum + in, 3)] == 0)
        shift_hops_[shift_of(sum + in, 3)] = 3;
    }
  }
  size_t shifts = 0;
  for (int shift = 1; shift < h0; ++shift)
    if (shift_hops_[shift])
      shift_list_[shifts++] = shift;
  // Fewest hops from each remainder to the lock, nearest first: a shift
  // takes a remainder x to x - shift.
  std::fill(hops_needed_.begin(), hops_needed_.end(), UNREACHED);
  tolerance_ = r > 1.0 ? std::min(h0 / 2 - 1, static_cast<int>(LOCK_TOLERANCE_OUT / (r - 1.0))) : 0;
  for (int x = 0; x < h0; ++x)
    if (x <= tolerance_ || h0 - x <= tolerance_)
      hops_needed_[x] = 0;
  for (unsigned d = 0; d <= 2 * HORIZON_HOPS; ++d) {
    for (int y = 0; y < h0; ++y) {
      if (hops_needed_[y] != d)
        continue;
      for (size_t i = 0; i < shifts; ++i) {
        const int x = (y + shift_list_[i]) % h0;
        const unsigned via = d + shift_hops_[shift_list_[i]];
        if (via < hops_needed_[x])
          hops_needed_[x] = static_cast<uint16_t>(via);
      }
    }
  }
}

// Two hops that take up the lag between them and bring the grid as near the
// lock as they can, counted in hops still needed after them (at most `total`
// on entry, which they set). Returns the first and sets `second`; 0 if no
// pair helps.
double HopLock::pair(double r, int h0, int64_t free_in, double lag, double& second, unsigned& total) const {
  unsigned best_needed = total;
  double best_cost = std::numeric_limits<double>::infinity();
  double first = 0.0;
  for (int in1 = lowest_; in1 <= highest_; ++in1) {
    const Reach& a = reach_[in1 - MIN_IN];
    if (a.lo > a.hi)
      continue;
    // What is left after both hops, as a remainder of the nominal hop.
    const int64_t rest = free_in - in1 - lowest_;
    if (rest < 0)
      break;
    int residue = static_cast<int>(rest % h0);
    for (int in2 = lowest_; in2 <= highest_ && in1 + in2 <= free_in; ++in2, residue = residue ? residue - 1 : h0 - 1) {
      const unsigned needed = hops_needed_[residue];
      if (needed > best_needed)
        continue;
      const Reach& b = reach_[in2 - MIN_IN];
      // The first hop's share of the lag, within what both can take.
      const double from = std::max(a.lo, lag - b.hi), to = std::min(a.hi, lag - b.lo);
      if (from > to)
        continue;
      const double v1 = 0.5 * (from + to), v2 = lag - v1;
      const double cost = (v1 / in1) * (v1 / in1) + (v2 / in2) * (v2 / in2);
      if (needed < best_needed || cost < best_cost) {
        best_needed = needed;
        best_cost = cost;
        first = r + v1 / in1;
        second = r + v2 / in2;
      }
    }
  }
  if (first > 0.0)
    total = 2 + best_needed;
  return first;
}

// The first hop of a group of three whose way to the lock takes fewer than
// `below` hops in all (the pair after it is chosen when it comes); 0 if none.
double HopLock::triple(double r, int h0, int64_t free_in, double lag, unsigned below) const {
  double first = 0.0, best_cost = std::numeric_limits<double>::infinity();
  for (int in1 = lowest_; in1 <= highest_; ++in1) {
    const Reach& a = reach_[in1 - MIN_IN];
    // A first hop of the nominal size is a plain hop before a pair.
    if (a.lo > a.hi || in1 == h0)
      continue;
    for (int sum = 2 * lowest_; sum <= 2 * highest_; ++sum) {
      const int64_t rest = free_in - in1 - sum;
      if (rest < 0)
        break;
      const unsigned total = 3u + hops_needed_[rest % h0];
      if (total > below)
        continue;
      const Reach& p = pair_reach_[sum - 2 * MIN_IN];
      // This hop's share of the lag, leaving the pair what it can take:
      // first against all the pairs with this input sum at once, then
      // against one of them (they need not cover all that lies between).
      if (std::max(a.lo, lag - p.hi) > std::min(a.hi, lag - p.lo))
        continue;
      double v1 = 0.0, cost = std::numeric_limits<double>::infinity();
      for (int in2 = std::max(lowest_, sum - highest_); in2 <= std::min(highest_, sum - lowest_); ++in2) {
        const Reach& b = reach_[in2 - MIN_IN];
        const Reach& c = reach_[sum - in2 - MIN_IN];
        if (b.lo > b.hi || c.lo > c.hi)
          continue;
        const double from = std::max(a.lo, lag - b.hi - c.hi), to = std::min(a.hi, lag - b.lo - c.lo);
        if (from > to)
          continue;
        v1 = std::clamp(lag / 3.0, from, to);
        cost = (v1 / in1) * (v1 / in1);
        break;
      }
      if (cost == std::numeric_limits<double>::infinity())
        continue;
      if (total < below || cost < best_cost) {
        below = total;
        best_cost = cost;
        first = r + v1 / in1;
      }
    }
  }
  return first;
}

double HopLock::choose(double r, int64_t to_lock, double lag) {
  if (pending_ratio_ > 0.0) {
    const double p = pending_ratio_;
    pending_ratio_ = 0.0;
    return p;
  }
  const int h0 = input_hop(r);
  const int64_t free_in = to_lock - int64_t{HOPS_BEFORE} * h0;
  if (free_in <= 0 || free_in > int64_t{HORIZON_HOPS} * h0)
    return r;
  prepare(r);
  const unsigned needed = hops_needed_[free_in % h0];
  const bool lagging = std::fabs(lag) > LAG_TOLERANCE;
  if (needed == 0 && !lagging)
    return r;
  // Steer only a beat the hops left can reach; the others keep the grid
  // where it falls, as an unsteered stretch would, and the output on the line.
  const auto room = static_cast<unsigned>(free_in / h0);
  if (!lagging && (needed == UNREACHED || needed + 1 > room))
    return r;
  if (const double one = single(r, h0, free_in, lag); one > 0.0)
    return one;
  if (room < 3)
    return r;
  // With no lag to take up, a group must bring the lock nearer; the hops
  // after it must fit in before the beat.
  unsigned pair_total = lagging ? room - 3 : needed;
  double second = 0.0;
  const double two = pair(r, h0, free_in, lag, second, pair_total);
  // A pair off the shortest way (where pairs shift the grid by a few frames
  // only) gives way to a group of three that is on it.
  if (two == 0.0 || (needed != UNREACHED && pair_total > needed)) {
    const unsigned below = std::min(room - 1, two > 0.0 ? pair_total - 1 : (lagging ? room - 1 : needed));
    if (const double three = triple(r, h0, free_in, lag, below); three > 0.0)
      return three;
  }
  if (two > 0.0) {
    pending_ratio_ = second;
    return two;
  }
  return r;
}

}  // namespace tavrin::dsp
