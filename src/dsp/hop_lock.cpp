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
// The plan counts a pair or a group of three as balanced only where it can
// also take up this much lag either way, in output frames: the lag met on the
// way (up to about two frames) otherwise makes a pair on the shortest way
// unusable, the steering takes one that shifts the grid less, and hops run
// out before the beat, which then comes out unsteered, a saw away (2-8 ms).
// Sped up, where pairs that balance at all shift the grid by a few frames
// only, a margin of two frames leaves too few of them.
constexpr double SLOWED_PLAN_LAG = 2.0;
constexpr double SPED_UP_PLAN_LAG = 1.0;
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

// How far up a hop's ratio may go: MAX_SWING, or sped up, as far as
// HopLock::SPED_UP_REACH (FAST_REACH at the fastest tempos).
double swing_up(double r) {
  if (r >= 1.0)
    return HopLock::MAX_SWING;
  const double reach = r < HopLock::FAST_BELOW ? HopLock::FAST_REACH : HopLock::SPED_UP_REACH;
  return std::max(HopLock::MAX_SWING, reach / r);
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
  group_.assign(MAX_IN + 1, Group{});
  group_shifts_.assign(MAX_IN + 1, 0);
}

int64_t HopLock::lock_offset(double r) {
  const auto h0 = static_cast<int64_t>(input_hop(r));
  return r >= 1.0 ? 520 + (5 * h0) / 2 : 190 + 2 * h0;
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
    if (want < s.lo || want > s.hi || want < r / MAX_SWING || want > r * swing_up(r))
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
  return std::max(MIN_IN, input_hop(r * swing_up(r)));
}

int HopLock::highest_in(double r) const {
  return std::min(MAX_IN, input_hop(r / MAX_SWING));
}

void HopLock::prepare(double r) {
  if (r == prepared_ratio_)
    return;
  prepared_ratio_ = r;
  const int h0 = input_hop(r);
  const double margin = r >= 1.0 ? SLOWED_PLAN_LAG : SPED_UP_PLAN_LAG;
  lowest_ = lowest_in(r);
  highest_ = highest_in(r);
  // What each input hop can move the output by against the line: its ratio
  // within its span and the swing allowed.
  const double swing_lo = r / MAX_SWING, swing_hi = r * swing_up(r);
  for (int in = lowest_; in <= highest_; ++in) {
    Span s;
    Reach& reach = reach_[in - MIN_IN];
    const bool any = span(in, s) && std::max(s.lo, swing_lo) <= std::min(s.hi, swing_hi);
    reach = any ? Reach{in * (std::max(s.lo, swing_lo) - r), in * (std::min(s.hi, swing_hi) - r)} : Reach{1.0, -1.0};
  }
  // Shifts are kept as remainders of h0, stepped along without dividing.
  auto shift_of = [h0](int in_sum, int hops) { return ((in_sum - hops * h0) % h0 + h0) % h0; };
  auto step = [h0](int x) { return x + 1 == h0 ? 0 : x + 1; };
  std::fill(shift_hops_.begin(), shift_hops_.end(), 0);
  std::fill(pair_reach_.begin(), pair_reach_.end(), Reach{1.0, -1.0});
  for (int in1 = lowest_; in1 <= highest_; ++in1) {
    const Reach& a = reach_[in1 - MIN_IN];
    if (a.lo > a.hi)
      continue;
    for (int in2 = in1, shift = shift_of(2 * in1, 2); in2 <= highest_; ++in2, shift = step(shift)) {
      const Reach& b = reach_[in2 - MIN_IN];
      if (b.lo > b.hi)
        continue;
      Reach& sum = pair_reach_[in1 + in2 - 2 * MIN_IN];
      sum = sum.lo > sum.hi ? Reach{a.lo + b.lo, a.hi + b.hi}
                            : Reach{std::min(sum.lo, a.lo + b.lo), std::max(sum.hi, a.hi + b.hi)};
      // Balanced: the two hops' outputs can sum to r times their inputs,
      // and take up the margin's lag besides.
      if (a.lo + b.lo <= -margin && a.hi + b.hi >= margin)
        shift_hops_[shift] = 2;
    }
  }
  // A group of three: a pair that takes up what a third hop leaves. The
  // pairs with one input sum are looked at all at once first, then one by
  // one (they need not cover all that lies between them).
  group_count_ = 0;
  for (int sum = 2 * lowest_; sum <= 2 * highest_; ++sum) {
    const Reach& p = pair_reach_[sum - 2 * MIN_IN];
    if (p.lo > p.hi)
      continue;
    for (int in = lowest_, shift = shift_of(sum + lowest_, 3); in <= highest_; ++in, shift = step(shift)) {
      const Reach& c = reach_[in - MIN_IN];
      if (shift_hops_[shift] != 0 || c.lo > c.hi || p.lo + c.lo > -margin || p.hi + c.hi < margin)
        continue;
      for (int in2 = std::max(lowest_, sum - highest_); in2 <= std::min(highest_, sum - lowest_); ++in2) {
        const Reach& a = reach_[in2 - MIN_IN];
        const Reach& b = reach_[sum - in2 - MIN_IN];
        if (a.lo <= a.hi && b.lo <= b.hi && a.lo + b.lo + c.lo <= -margin && a.hi + b.hi + c.hi >= margin) {
          shift_hops_[shift] = 3;
          group_[shift] = Group{{in, in2, sum - in2}};
          group_shifts_[group_count_++] = shift;
          break;
        }
      }
    }
  }
  size_t shifts = 0;
  for (int shift = 1; shift < h0; ++shift)
    if (shift_hops_[shift])
      shift_list_[shifts++] = shift;
  // Fewest hops from each remainder to the lock, nearest first: a shift
  // takes a remainder x to x - shift.
  std::fill(hops_needed_.begin(), hops_needed_.end(), UNREACHED);
  tolerance_ = r > 1.0 ? std::min(h0 / 2 - 1, static_cast<int>(LOCK_TOLERANCE_OUT / (r - 1.0))) : SPED_UP_TOLERANCE;
  for (int x = 0; x < h0; ++x)
    if (x <= tolerance_ || h0 - x <= tolerance_)
      hops_needed_[x] = 0;
  for (unsigned d = 0; d <= 2 * HORIZON_HOPS; ++d) {
    for (int y = 0; y < h0; ++y) {
      if (hops_needed_[y] != d)
        continue;
      for (size_t i = 0; i < shifts; ++i) {
        const int x = y + shift_list_[i] < h0 ? y + shift_list_[i] : y + shift_list_[i] - h0;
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

// The first hop of a group of three whose way to the lock takes at most
// `below` hops in all; the other two are kept for the calls that follow. 0 if
// none.
double HopLock::triple(double r, int h0, int64_t free_in, double lag, unsigned below) {
  const int now = static_cast<int>(free_in % h0);
  const Group* best = nullptr;
  for (size_t i = 0; i < group_count_; ++i) {
    const int shift = group_shifts_[i];
    const Group& g = group_[shift];
    const unsigned total = 3u + hops_needed_[now >= shift ? now - shift : now - shift + h0];
    if (total > below || g.in[0] + g.in[1] + g.in[2] > free_in)
      continue;
    const Reach& a = reach_[g.in[0] - MIN_IN];
    const Reach& b = reach_[g.in[1] - MIN_IN];
    const Reach& c = reach_[g.in[2] - MIN_IN];
    if (lag < a.lo + b.lo + c.lo || lag > a.hi + b.hi + c.hi)
      continue;
    below = total;
    best = &g;
  }
  if (!best)
    return 0.0;
  // The lag shared out as evenly as each hop's reach allows.
  const Reach& a = reach_[best->in[0] - MIN_IN];
  const Reach& b = reach_[best->in[1] - MIN_IN];
  const Reach& c = reach_[best->in[2] - MIN_IN];
  const double v1 = std::clamp(lag / 3.0, std::max(a.lo, lag - b.hi - c.hi), std::min(a.hi, lag - b.lo - c.lo));
  const double rest = lag - v1;
  const double v2 = std::clamp(rest / 2.0, std::max(b.lo, rest - c.hi), std::min(b.hi, rest - c.lo));
  pending_[1] = r + v2 / best->in[1];
  pending_[0] = r + (rest - v2) / best->in[2];
  pending_count_ = 2;
  return r + v1 / best->in[0];
}

double HopLock::choose(double r, int64_t to_lock, double lag) {
  if (pending_count_ > 0)
    return pending_[--pending_count_];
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
    pending_[0] = second;
    pending_count_ = 1;
    return two;
  }
  return r;
}

}  // namespace tavrin::dsp
