// Onset picking, tempo, tracking and the grid; the choice between the onset
// grid and the fallback tracker; extending a grid to the whole track.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"

namespace beatgrid::detail {
namespace {

// One float step above the float nearest to 3.1: the threshold factor is
// defined by this bit pattern, not by the decimal.
const float THRESHOLD_FACTOR = std::bit_cast<float>(0x40466667u);
constexpr std::size_t MEDIAN_RADIUS = 5;
constexpr std::size_t MIN_GAP_FRAMES = 4;
// How far the onset grid's tempo and the fallback's may differ and still be
// the same tempo (see same_tempo).
constexpr double SAME_TEMPO_TOLERANCE = 0.02;

double nearest(double x) {
  return std::round(x);  // halves away from zero
}

uint64_t to_position(double x) {
  double r = std::round(x);
  if (!(r > 0.0))
    return 0;
  if (r >= 1.8446744073709552e19)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

float max_skipping_nan(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) {
    if (!std::isnan(x) && x > m)
      m = x;
  }
  return m;
}

}  // namespace

double attack_time(std::span<const float> samples, std::size_t frame) {
  constexpr std::size_t BLOCK = 64;
  const std::size_t begin = frame * HOP_SIZE >= HOP_SIZE ? frame * HOP_SIZE - HOP_SIZE : 0;
  const std::size_t end = std::min(samples.size(), frame * HOP_SIZE + FRAME_SIZE + HOP_SIZE);
  double previous = -1.0, best_rise = 0.0, best = static_cast<double>(frame * HOP_SIZE);
  bool found = false;
  for (std::size_t b = begin; b + BLOCK <= end; b += BLOCK) {
    double e = 0.0;
    for (std::size_t j = b; j < b + BLOCK; ++j)
      e += static_cast<double>(samples[j]) * samples[j];
    if (previous >= 0.0 && e - previous > best_rise) {
      best_rise = e - previous;
      best = static_cast<double>(b) + 0.5 * BLOCK;
      found = true;
    }
    previous = e;
  }
  return found ? best : static_cast<double>(frame * HOP_SIZE);
}

std::vector<float> onset_strength(const FrameFunctions& f) {
  const float mf = max_skipping_nan(f.flux);
  const float mp = max_skipping_nan(f.phase);
  const float me = max_skipping_nan(f.env);
  const float nf = mf > 1e-10f ? mf : 1.0f;
  const float np = mp > 1e-10f ? mp : 1.0f;
  std::vector<float> s(f.flux.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    float spectral = (f.flux[i] / nf * 0.6f + f.phase[i] / np * 0.4f) * 0.6f;
    s[i] = me > 0.01f ? spectral + f.env[i] / me * 0.4f : spectral;
  }
  return s;
}

std::vector<std::size_t> pick_onsets(std::span<const float> s) {
  std::vector<std::size_t> onsets;
  const std::size_t frames = s.size();
  if (frames == 0)
    return onsets;
  const std::size_t last = frames - 1;
  std::array<float, 2 * MEDIAN_RADIUS + 1> window{};
  bool have_previous = false;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    std::size_t lo = i >= MEDIAN_RADIUS ? i - MEDIAN_RADIUS : 0;
    std::size_t hi = std::min(last, i + MEDIAN_RADIUS);
    std::size_t count = hi - lo + 1;
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(lo), s.begin() + static_cast<std::ptrdiff_t>(hi + 1),
              window.begin());
    const auto mid = window.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(window.begin(), mid, window.begin() + static_cast<std::ptrdiff_t>(count));
    float med = *mid;
    float thr = med * THRESHOLD_FACTOR + 0.01f;
    if (!(s[i] > thr))
      continue;
    if (s[i] <= 3.0f * thr && i < last) {
      bool sustained = false;
      for (std::size_t j = i + 1; j <= std::min(i + 2, last); ++j) {
        if (s[j] > 0.85f * thr || s[j] > 0.3f * s[i])
          sustained = true;
      }
      if (!sustained)
        continue;
    }
    if (have_previous && i - previous < MIN_GAP_FRAMES)
      continue;
    onsets.push_back(i);
    previous = i;
    have_previous = true;
  }
  return onsets;
}

double refine_onset(std::size_t frame, const PhaseDeviationInfo& info) {
  double q = static_cast<double>(frame * HOP_SIZE);
  if (info.bin == 0)
    return q;
  float offset = info.deviation /
                 (static_cast<float>(info.bin) * (-2.0f * std::numbers::pi_v<float>) / static_cast<float>(FRAME_SIZE));
  offset = std::clamp(offset, -512.0f, 512.0f);
  return std::max(q + static_cast<double>(offset), 0.0);
}

double fold_bpm(double bpm) {
  for (int n = 0; n < 32 && bpm > 160.0; ++n)
    bpm *= 0.5;
  for (int n = 0; n < 32 && bpm > 0.0 && bpm < 100.0; ++n)
    bpm *= 2.0;
  return bpm;
}

double median_interval_bpm(std::span<const uint64_t> positions, uint32_t sample_rate) {
  if (positions.size() < 2)
    return 0.0;
  std::vector<uint64_t> intervals;
  intervals.reserve(positions.size() - 1);
  for (std::size_t i = 1; i < positions.size(); ++i)
    intervals.push_back(positions[i] - positions[i - 1]);
  std::sort(intervals.begin(), intervals.end());
  uint64_t m = intervals[intervals.size() / 2];
  if (m == 0)
    return 0.0;
  double bpm = static_cast<double>(sample_rate) * 60.0 / static_cast<double>(m);
  if (!std::isfinite(bpm) || bpm == 0.0)
    return 0.0;
  return bpm;
}

TrackResult track_onsets(std::span<const double> r, double p0) {
  TrackResult t;
  const std::size_t n = r.size();
  double p = p0;
  double k = nearest((r[1] - r[0]) / p);
  double err = r[1] - (k * p + r[0]);
  double adj = 0.03 * err;
  t.beat_numbers = {0.0, k};
  for (std::size_t i = 2;; ++i) {
    p = std::clamp(p + 0.08 * err / std::max(std::fabs(k), 1.0), 0.5 * p0, 1.5 * p0);
    if (i == n || !(p > 0.0 && std::isfinite(p))) {
      t.finite = p > 0.0 && std::isfinite(p);
      break;
    }
    k = nearest(((r[i] - r[0]) - adj) / p);
    err = r[i] - (k * p + (r[0] + adj));
    adj += 0.03 * err;
    t.beat_numbers.push_back(k);
  }
  t.period = p;
  t.adj = adj;
  return t;
}

std::vector<uint64_t> lay_out_grid(std::span<const double> r, double phase, double period) {
  std::vector<uint64_t> beats;
  if (r.empty() || !(period > 0.0) || !std::isfinite(period) || !std::isfinite(phase))
    return beats;
  const std::size_t n = r.size();
  const double half = 0.5 * period;
  const std::size_t limit = std::max<std::size_t>(8 * n, 64);
  double start = phase;
  std::size_t steps = 0;
  while (start > r[0] + half && steps < limit) {
    start -= period;
    ++steps;
  }
  if (start > r[0] + half)
    start = r[0];
  if (start < 0.0)
    start += std::ceil(-start / period) * period;
  const double end = r[n - 1] + half;
  double span_periods = std::ceil(std::max((end - start) / period, 0.0));
  double count_limit = std::min(span_periods + 2.0, 1000000.0);
  for (std::size_t j = 0; static_cast<double>(j) < count_limit; ++j) {
    double t = start + static_cast<double>(j) * period;
    if (t > end)
      break;
    beats.push_back(to_position(t));
  }
  return beats;
}

Line fit_line(std::span<const double> k, std::span<const double> pos, double trim, std::span<const double> weight) {
  auto w = [&](std::size_t i) { return weight.size() == k.size() ? weight[i] : 1.0; };
  auto fit = [&](auto&& use) {
    double n = 0, sw = 0, sk = 0, sp = 0;
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (!use(i))
        continue;
      n += 1;
      sw += w(i);
      sk += w(i) * k[i];
      sp += w(i) * pos[i];
    }
    Line line;
    if (n < 2 || !(sw > 0.0))
      return line;
    double mk = sk / sw, mp = sp / sw, skk = 0, skp = 0;
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (!use(i))
        continue;
      skk += w(i) * (k[i] - mk) * (k[i] - mk);
      skp += w(i) * (k[i] - mk) * (pos[i] - mp);
    }
    if (skk <= 0.0)
      return line;
    line.slope = skp / skk;
    line.intercept = mp - line.slope * mk;
    return line;
  };
  Line first = fit([](std::size_t) { return true; });
  if (!(trim > 0.0) || first.slope == 0.0)
    return first;
  auto inlier = [&](std::size_t i) { return std::fabs(pos[i] - (first.intercept + first.slope * k[i])) <= trim; };
  std::size_t inliers = 0;
  for (std::size_t i = 0; i < k.size(); ++i)
    inliers += inlier(i) ? 1 : 0;
  if (inliers < 2 || inliers == k.size())
    return first;
  Line second = fit(inlier);
  return second.slope > 0.0 ? second : first;
}

OnsetGridResult detect_onset_grid(const FrameFunctions& f, std::span<const float> samples, uint32_t sample_rate) {
  OnsetGridResult out;
  std::vector<float> s = onset_strength(f);
  std::vector<std::size_t> onsets = pick_onsets(s);
  std::vector<uint64_t> positions;
  for (std::size_t i : onsets) {
    positions.push_back(static_cast<uint64_t>(i * HOP_SIZE));
    out.refined.push_back(refine_onset(i, f.info[i]));
  }
  const auto& r = out.refined;
  if (r.size() < 2) {
    if (r.size() == 1)
      out.grid.beats.push_back(to_position(r[0]));
    return out;
  }
  double raw_bpm = median_interval_bpm(positions, sample_rate);
  double bpm = fold_bpm(raw_bpm);
  double p0 = static_cast<double>(sample_rate) * 60.0 / bpm;
  if (!(p0 > 0.0) || !std::isfinite(p0)) {
    for (double x : r)
      out.grid.beats.push_back(to_position(x));
    out.grid.bpm = raw_bpm;
    return out;
  }
  TrackResult t = track_onsets(r, p0);
  // The tracker's own period and phase wander with every onset; the line
  // through all the numbered onsets pins both down, so that two synced decks
  // stay together for minutes rather than bars. Onsets off the beat (a hat
  // between beats) would tilt the line, so the fit is repeated once without
  // the points more than a quarter period from the first one.
  //
  // The onsets themselves sit on whole hops (the phase refinement moves them
  // by a few samples at most for tonal attacks), so their positions carry a
  // sawtooth error of a whole hop that a minute of beats does not average
  // out: 126 BPM at 44.1 kHz drifts by 7 ms over three minutes. The slope is
  // therefore fitted to the attack times measured in 64-sample blocks, and
  // the intercept to the refined positions, which keeps the grid where the
  // onsets put it.
  const std::size_t used = t.beat_numbers.size();
  std::vector<double> attacks(used);
  for (std::size_t i = 0; i < used; ++i)
    attacks[i] = attack_time(samples, onsets[i]);
  Line line = fit_line(t.beat_numbers, attacks, 0.25 * t.period);
  double period = line.slope;
  double phase = 0.0;
  {
    std::vector<double> shifted(used);
    for (std::size_t i = 0; i < used; ++i)
      shifted[i] = r[i] - period * t.beat_numbers[i];
    // Median rather than mean: an onset a hat away from its beat would pull a mean.
    std::sort(shifted.begin(), shifted.end());
    phase = shifted[used / 2];
  }
  if (!(period > 0.25 * p0) || !std::isfinite(period) || !std::isfinite(phase)) {
    period = t.period;  // degenerate fit (all onsets on one beat number)
    phase = r[0] + t.adj;
  }
  if (!(period > 0.0) || !std::isfinite(period))
    return out;
  // Bring the line's anchor to the first grid position not after the first
  // onset's half-period bound; the plain layout only ever moves it down.
  const double half = 0.5 * period;
  if (phase + period <= r[0] + half)
    phase += std::floor((r[0] + half - phase) / period) * period;
  out.grid.beats = lay_out_grid(r, phase, period);
  out.grid.bpm = static_cast<double>(sample_rate) * 60.0 / period;
  out.period = period;
  return out;
}

bool grid_backed_by_onsets(const OnsetGridResult& r, uint64_t window_end) {
  if (r.grid.beats.empty() || !(r.period > 0.0))
    return false;
  const double tolerance = r.period / 8.0;
  std::size_t considered = 0, backed = 0;
  std::size_t j = 0;  // first refined onset not yet left behind
  for (uint64_t beat : r.grid.beats) {
    if (beat >= window_end)
      break;
    ++considered;
    double b = static_cast<double>(beat);
    while (j < r.refined.size() && r.refined[j] < b - tolerance)
      ++j;
    // refined positions may cross; check a couple ahead as well
    for (std::size_t m = j; m < r.refined.size() && r.refined[m] <= b + tolerance + 512.0; ++m) {
      if (std::fabs(r.refined[m] - b) <= tolerance) {
        ++backed;
        break;
      }
    }
  }
  return considered > 0 && 2 * backed >= considered;
}

// The onset grid's tempo comes from the median interval between onsets.
// Where drums, congas and shakers strike many different sixteenths, the
// onsets come so thick that a grid at a wrong period (or one a few per cent
// off) still finds an onset near most of its lines. The fallback's tempo,
// from how the whole onset function repeats, does not fall for this. Where
// both find a beat they agree to within half a per cent; where they differ
// by more than SAME_TEMPO_TOLERANCE, other than by octaves, the fallback's
// is taken.
bool same_tempo(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0))
    return false;
  double r = a / b;
  while (r >= 2.0)
    r *= 0.5;
  while (r < 1.0)
    r *= 2.0;
  return r <= 1.0 + SAME_TEMPO_TOLERANCE || r >= 2.0 / (1.0 + SAME_TEMPO_TOLERANCE);
}

}  // namespace beatgrid::detail

namespace beatgrid {

BeatGrid detect_beat_grid(std::span<const float> samples, uint32_t sample_rate) {
  using namespace detail;
  if (samples.size() < FRAME_SIZE)
    return {};
  FrameFunctions f = analyse_frames(samples, sample_rate, true);
  // Either tracker gives the period; where the beats sit (on the attacks, on
  // the beat rather than the off-beat) is settled by the same fit for both.
  auto settle = [&](const BeatGrid& found) {
    TrackEnvelope envelope(sample_rate);
    envelope.push(samples);
    return fit_whole_track(envelope, found);
  };
  OnsetGridResult primary = detect_onset_grid(f, samples, sample_rate);
  BeatGrid fallback = track_fallback(f, sample_rate);
  const bool fallback_found = fallback.bpm > 0.0 && !fallback.beats.empty();
  if (primary.grid.bpm > 0.0 && grid_backed_by_onsets(primary, samples.size()) &&
      (!fallback_found || same_tempo(primary.grid.bpm, fallback.bpm)))
    return settle(primary.grid);
  if (fallback_found)
    return settle(fallback);
  // Nothing steady found: keep what the onsets alone give (at most a lone
  // onset with no tempo, which the loader does not use).
  if (primary.grid.bpm > 0.0)
    primary.grid = {};
  return std::move(primary.grid);
}

void extend_beat_grid(BeatGrid& grid, uint64_t total_frames) {
  constexpr std::size_t TAIL_BEATS = 16;
  auto& beats = grid.beats;
  if (beats.size() < 2)
    return;
  // Period from the line through all beats: rounding of each beat to a whole
  // frame averages out, where the last interval alone would carry it.
  const std::size_t n = beats.size();
  std::vector<double> k(n), pos(n);
  for (std::size_t i = 0; i < n; ++i) {
    k[i] = static_cast<double>(i);
    pos[i] = static_cast<double>(beats[i] - beats[0]);
  }
  detail::Line line = detail::fit_line(k, pos, 0.0);
  double period = line.slope;
  if (!(period >= 1.0) || !std::isfinite(period))
    return;
  // A grid laid on a line goes on from where the line puts its last beat
  // (free of that beat's rounding); a grid that follows the music goes on
  // from its actual last beat.
  double last = static_cast<double>(beats[0]) + line.intercept + line.slope * static_cast<double>(n - 1);
  if (std::fabs(last - static_cast<double>(beats.back())) > 1.0) {
    // Not one straight grid: the tempo moves, so the grid goes on at the
    // tempo of its last beats.
    last = static_cast<double>(beats.back());
    const std::size_t m = std::min<std::size_t>(n, TAIL_BEATS);
    detail::Line tail = detail::fit_line(std::span<const double>(k.data() + n - m, m),
                                         std::span<const double>(pos.data() + n - m, m), 0.0);
    if (tail.slope >= 1.0 && std::isfinite(tail.slope))
      period = tail.slope;
  }
  for (double j = 1.0;; j += 1.0) {
    double t = std::round(last + j * period);
    if (t >= static_cast<double>(total_frames))
      break;
    auto b = static_cast<uint64_t>(t);
    if (b > beats.back())
      beats.push_back(b);
  }
}

}  // namespace beatgrid
