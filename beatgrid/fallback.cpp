// The fallback beat tracker for music whose onsets the threshold picker cannot
// find: tempo from the autocorrelation of a log band flux, beats by dynamic
// programming (after Ellis, "Beat tracking by dynamic programming", 2007).

#include <algorithm>
#include <cmath>
#include <numeric>

#include "beatgrid/detail.h"

namespace beatgrid::detail {
namespace {

// Candidate tempos: the beat of most music lies in here; the result is
// folded into 100..200 afterwards.
constexpr double MIN_BPM = 50.0;
constexpr double MAX_BPM = 205.0;
constexpr double PRIOR_BPM = 120.0;    // centre of the tempo preference between candidates
constexpr double PRIOR_OCTAVES = 1.0;  // its width
constexpr int HARMONICS = 4;           // lags L, 2L, 3L, 4L all vote for period L
constexpr double LAG_STEP = 0.02;      // candidate period resolution in frames
// Mean normalised autocorrelation over the harmonics below which the signal
// has no beat to speak of. Noise scores about 0.01, a plain kick loop 0.3 and more.
constexpr double MIN_CONFIDENCE = 0.08;
constexpr double MIN_ATTACK_NEPERS = 5.0;    // summed log rise over bands of the strongest attack
constexpr float MIN_LOUDNESS_RATIO = 1.12f;  // 90th over 10th percentile of frame loudness, about 1 dB
constexpr double TIGHTNESS = 400.0;          // penalty on log period deviation between beats
constexpr std::size_t MEAN_RADIUS = 8;       // local mean window for the onset function, in frames
constexpr double LINE_MAX_RMS_HOPS = 0.6;    // residual below which the beats are taken as steady

// Onset function minus its local mean, half-wave rectified: keeps the attacks
// and drops slow level changes.
std::vector<double> condition(std::span<const float> odf) {
  const std::size_t n = odf.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double v = std::isfinite(odf[i]) ? odf[i] : 0.0;
    prefix[i + 1] = prefix[i] + v;
  }
  std::vector<double> o(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t lo = i >= MEAN_RADIUS ? i - MEAN_RADIUS : 0;
    std::size_t hi = std::min(n, i + MEAN_RADIUS + 1);
    double mean = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
    double v = std::isfinite(odf[i]) ? odf[i] : 0.0;
    o[i] = std::max(v - mean, 0.0);
  }
  return o;
}

// Normalised autocorrelation of the mean-removed function for lags 0..max_lag.
std::vector<double> autocorrelation(const std::vector<double>& o, std::size_t max_lag) {
  const std::size_t n = o.size();
  double mean = std::accumulate(o.begin(), o.end(), 0.0) / static_cast<double>(n);
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i)
    c[i] = o[i] - mean;
  std::vector<double> acf(max_lag + 1, 0.0);
  for (std::size_t lag = 0; lag <= max_lag && lag < n; ++lag) {
    double sum = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i)
      sum += c[i] * c[i + lag];
    acf[lag] = sum / static_cast<double>(n - lag);
  }
  if (acf[0] > 0.0) {
    double a0 = acf[0];
    for (double& a : acf)
      a /= a0;
  }
  return acf;
}

double interpolate(const std::vector<double>& v, double x) {
  auto i = static_cast<std::size_t>(x);
  if (i + 1 >= v.size())
    return v.back();
  double f = x - static_cast<double>(i);
  return v[i] * (1.0 - f) + v[i + 1] * f;
}

struct TempoEstimate {
  double period = 0.0;  // frames
  double confidence = 0.0;
};

// Linear interpolation favours whole lags; the peaks at the multiples of the
// period, each placed by a parabola through its top, pin it down to a small
// fraction of a frame.
double refine_period(const std::vector<double>& acf, double period) {
  double num = 0.0, den = 0.0;
  for (int m = 1;; ++m) {
    double centre = period * m;
    auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - 0.1 * period));
    auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + 0.1 * period));
    if (lo < 1 || hi + 1 >= static_cast<std::ptrdiff_t>(acf.size()))
      break;
    std::ptrdiff_t top = lo;
    for (std::ptrdiff_t j = lo; j <= hi; ++j)
      if (acf[static_cast<std::size_t>(j)] > acf[static_cast<std::size_t>(top)])
        top = j;
    if (top == lo || top == hi)
      continue;  // no peak inside the search range
    double a = acf[static_cast<std::size_t>(top - 1)], b = acf[static_cast<std::size_t>(top)],
           c = acf[static_cast<std::size_t>(top + 1)];
    double curve = a - 2.0 * b + c;
    double shift = curve < 0.0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
    num += (static_cast<double>(top) + shift) * m;
    den += static_cast<double>(m) * m;
  }
  return den > 0.0 ? num / den : period;
}

// Mean onset strength on the best-placed comb of period p: a period that
// puts every tooth on an attack scores high, one that lands every other
// tooth between attacks (three halves of the beat, say) does not, however
// periodic the music is at that lag.
double comb_score(const std::vector<double>& o, double p) {
  double best = 0.0;
  const auto phases = static_cast<std::size_t>(std::ceil(p));
  for (std::size_t phi = 0; phi < phases; ++phi) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double t = static_cast<double>(phi); t < static_cast<double>(o.size()); t += p) {
      auto i = static_cast<std::size_t>(t + 0.5);
      if (i >= o.size())
        break;
      // the strongest of the three nearest frames, so that rounding
      // of the tooth does not decide
      double v = o[i];
      if (i > 0)
        v = std::max(v, o[i - 1]);
      if (i + 1 < o.size())
        v = std::max(v, o[i + 1]);
      sum += v;
      ++count;
    }
    if (count > 0)
      best = std::max(best, sum / static_cast<double>(count));
  }
  return best;
}

TempoEstimate estimate_period(const std::vector<double>& acf,
                              const std::vector<double>& o,
                              double min_lag,
                              double max_lag,
                              double frames_per_minute) {
  std::vector<double> lags, scores;
  for (double lag = min_lag; lag <= max_lag; lag += LAG_STEP) {
    double score = 0.0;
    for (int m = 1; m <= HARMONICS; ++m)
      score += interpolate(acf, lag * m);
    lags.push_back(lag);
    scores.push_back(score / HARMONICS);
  }
  TempoEstimate best;
  if (scores.empty())
    return best;
  const double top = *std::max_element(scores.begin(), scores.end());
  // The autocorrelation cannot tell the beat from its octaves or from three
  // halves of it: every clear peak is a candidate, and the comb over the
  // onsets, weighted towards usual dance tempos, picks among them.
  double best_rank = -1.0;
  for (std::size_t i = 1; i + 1 < scores.size(); ++i) {
    if (scores[i] < scores[i - 1] || scores[i] < scores[i + 1])
      continue;
    if (scores[i] < 0.5 * top || scores[i] < MIN_CONFIDENCE)
      continue;
    double lag = refine_period(acf, lags[i]);
    double bpm = frames_per_minute / lag;
    double octaves = std::log2(bpm / PRIOR_BPM);
    double prior = std::exp(-0.5 * octaves * octaves / (PRIOR_OCTAVES * PRIOR_OCTAVES));
    double rank = prior * comb_score(o, lag);
    if (rank > best_rank) {
      best_rank = rank;
      best = {lag, scores[i]};
    }
  }
  best.period = refine_period(acf, best.period);
  return best;
}

}  // namespace

// Beat frames by dynamic programming over the onset function at period p.
std::vector<std::size_t> dp_beats(const std::vector<double>& o, double p) {
  const std::size_t n = o.size();
  // Smooth the onset function a little so that a beat just beside the
  // strongest frame still scores.
  std::vector<double> local(n, 0.0);
  const double sigma = std::max(p / 32.0, 0.5);
  const auto radius = static_cast<std::ptrdiff_t>(std::ceil(3.0 * sigma));
  std::vector<double> kernel;
  for (std::ptrdiff_t j = -radius; j <= radius; ++j)
    kernel.push_back(std::exp(-0.5 * static_cast<double>(j * j) / (sigma * sigma)));
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::ptrdiff_t j = -radius; j <= radius; ++j) {
      auto t = static_cast<std::ptrdiff_t>(i) + j;
      if (t >= 0 && t < static_cast<std::ptrdiff_t>(n))
        sum += o[static_cast<std::size_t>(t)] * kernel[static_cast<std::size_t>(j + radius)];
    }
    local[i] = sum;
  }

  std::vector<double> score(n);
  std::vector<std::ptrdiff_t> back(n, -1);
  const auto lo = static_cast<std::ptrdiff_t>(std::round(p / 2.0));
  const auto hi = static_cast<std::ptrdiff_t>(std::round(2.0 * p));
  std::vector<double> penalty(static_cast<std::size_t>(hi + 1), 0.0);
  for (std::ptrdiff_t d = std::max<std::ptrdiff_t>(lo, 1); d <= hi; ++d) {
    double dev = std::log(static_cast<double>(d) / p);
    penalty[static_cast<std::size_t>(d)] = TIGHTNESS * dev * dev;
  }
  for (std::size_t t = 0; t < n; ++t) {
    double best = -1e300;
    std::ptrdiff_t best_tau = -1;
    for (std::ptrdiff_t d = std::max<std::ptrdiff_t>(lo, 1); d <= hi; ++d) {
      auto tau = static_cast<std::ptrdiff_t>(t) - d;
      if (tau < 0)
        break;
      double v = score[static_cast<std::size_t>(tau)] - penalty[static_cast<std::size_t>(d)];
      if (v > best) {
        best = v;
        best_tau = tau;
      }
    }
    if (best_tau >= 0 && best > 0.0) {
      score[t] = local[t] + best;
      back[t] = best_tau;
    } else {
      score[t] = local[t];
    }
  }
  // The chain ends at the best score within the last period.
  auto tail = static_cast<std::size_t>(std::max<double>(0.0, static_cast<double>(n) - p));
  std::size_t end = tail;
  for (std::size_t t = tail; t < n; ++t)
    if (score[t] > score[end])
      end = t;
  std::vector<std::size_t> beats;
  for (std::ptrdiff_t t = static_cast<std::ptrdiff_t>(end); t >= 0; t = back[static_cast<std::size_t>(t)])
    beats.push_back(static_cast<std::size_t>(t));
  std::reverse(beats.begin(), beats.end());

  // Drop leading and trailing beats that sit on nothing (an intro of
  // silence, a fade-out): the chain runs on into them for free.
  if (!beats.empty()) {
    double sq = 0.0;
    for (std::size_t b : beats)
      sq += local[b] * local[b];
    double threshold = 0.5 * std::sqrt(sq / static_cast<double>(beats.size()));
    std::size_t first = 0, last = beats.size();
    while (first < last && local[beats[first]] <= threshold)
      ++first;
    while (last > first && local[beats[last - 1]] <= threshold)
      --last;
    // An end beat that the chain reached by a stretched or squeezed step
    // sits on something other than the beat.
    auto regular = [&](std::size_t a, std::size_t b) {
      double d = static_cast<double>(beats[b] - beats[a]);
      return d > 0.8 * p && d < 1.2 * p;
    };
    while (last - first >= 2 && !regular(first, first + 1))
      ++first;
    while (last - first >= 2 && !regular(last - 2, last - 1))
      --last;
    beats = std::vector<std::size_t>(beats.begin() + static_cast<std::ptrdiff_t>(first),
                                     beats.begin() + static_cast<std::ptrdiff_t>(last));
  }
  return beats;
}

namespace {

// A steady tone or a drone has the same loudness in every frame; any music
// with a beat has louder and quieter frames.
bool loudness_varies(std::vector<float> rms) {
  if (rms.size() < 10)
    return false;
  std::sort(rms.begin(), rms.end());
  float low = rms[rms.size() / 10];
  float high = rms[rms.size() * 9 / 10];
  return high > 0.0f && high > MIN_LOUDNESS_RATIO * low;
}

}  // namespace

BeatGrid track_fallback(const FrameFunctions& f, uint32_t sample_rate) {
  if (sample_rate == 0 || !loudness_varies(f.rms))
    return {};
  std::span<const float> odf = f.odf;
  const double frames_per_minute = static_cast<double>(sample_rate) * 60.0 / static_cast<double>(HOP_SIZE);
  const double min_lag = frames_per_minute / MAX_BPM;
  const double max_lag = frames_per_minute / MIN_BPM;
  const auto max_acf_lag = static_cast<std::size_t>(std::ceil(max_lag * HARMONICS)) + 2;
  // Four beats at the slowest candidate tempo at the very least.
  if (odf.size() < 4 * static_cast<std::size_t>(max_lag) + 2 || odf.size() <= max_acf_lag)
    return {};

  std::vector<double> o = condition(odf);
  // A real attack lifts some bands by orders of magnitude at once; the
  // ripple of a steady tone's spectrum against the hop lifts them by a
  // fraction, however regular it is.
  double peak = *std::max_element(o.begin(), o.end());
  if (!(peak > MIN_ATTACK_NEPERS))
    return {};
  // Unit spread, so that the tracker's tempo penalty weighs the same
  // against loud and quiet music.
  double mean = std::accumulate(o.begin(), o.end(), 0.0) / static_cast<double>(o.size());
  double var = 0.0;
  for (double v : o)
    var += (v - mean) * (v - mean);
  double sd = std::sqrt(var / static_cast<double>(o.size()));
  if (!(sd > 0.0))
    return {};
  for (double& v : o)
    v /= sd;
  std::vector<double> acf = autocorrelation(o, max_acf_lag);
  TempoEstimate tempo = estimate_period(acf, o, min_lag, max_lag, frames_per_minute);
  if (tempo.confidence < MIN_CONFIDENCE || tempo.period <= 0.0)
    return {};

  std::vector<std::size_t> frames = dp_beats(o, tempo.period);
  if (frames.size() < 4)
    return {};

  std::vector<double> k(frames.size()), pos(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    k[i] = std::round(static_cast<double>(frames[i] - frames[0]) / tempo.period);
    pos[i] = static_cast<double>(frames[i]) * static_cast<double>(HOP_SIZE) + FALLBACK_OFFSET_SAMPLES;
  }
  Line line = fit_line(k, pos, 0.0);
  if (!(line.slope > 0.0) || !std::isfinite(line.slope))
    return {};
  double period = line.slope;
  BeatGrid grid;
  double raw_bpm = static_cast<double>(sample_rate) * 60.0 / period;
  grid.bpm = fold_bpm(raw_bpm);
  // The candidate periods cover the folded range, but the fitted one may
  // step just outside it; the beats follow the folded tempo.
  if (grid.bpm > 1.5 * raw_bpm) {
    std::vector<double> k2, pos2;
    for (std::size_t i = 0; i < k.size(); ++i) {
      k2.push_back(2.0 * k[i]);
      pos2.push_back(pos[i]);
      if (i + 1 < k.size() && k[i + 1] == k[i] + 1.0) {
        k2.push_back(2.0 * k[i] + 1.0);
        pos2.push_back(0.5 * (pos[i] + pos[i + 1]));
      }
    }
    k = std::move(k2);
    pos = std::move(pos2);
    period *= 0.5;
    line = {line.intercept, period};
  } else if (grid.bpm < 0.75 * raw_bpm) {
    std::vector<double> k2, pos2;
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (std::fmod(k[i], 2.0) != 0.0)
        continue;
      k2.push_back(k[i] / 2.0);
      pos2.push_back(pos[i]);
    }
    k = std::move(k2);
    pos = std::move(pos2);
    period *= 2.0;
    line = fit_line(k, pos, 0.0);
  }
  // Keep the beats on the fitted line when they scatter about it no more
  // than frame quantisation does: a steady track gets an exact grid. A track
  // that drifts keeps the beats where the music puts them. Beats far off
  // the line (a chain that starts on a stray attack) do not tilt it.
  line = fit_line(k, pos, period / 8.0);
  double sq = 0.0;
  std::size_t inliers = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    double r = pos[i] - (line.intercept + line.slope * k[i]);
    if (std::fabs(r) > period / 8.0)
      continue;
    sq += r * r;
    ++inliers;
  }
  double rms_hops = inliers > 0 ? std::sqrt(sq / static_cast<double>(inliers)) / static_cast<double>(HOP_SIZE) : 1e9;
  if (rms_hops <= LINE_MAX_RMS_HOPS && 4 * inliers >= 3 * k.size() && line.slope > 0.0) {
    period = line.slope;
    grid.bpm = static_cast<double>(sample_rate) * 60.0 / period;
    double start = line.intercept + line.slope * k.front();
    if (start < 0.0)
      start += std::ceil(-start / period) * period;
    double end = line.intercept + line.slope * k.back() + 0.5 * period;
    for (double t = start; t <= end; t += period)
      grid.beats.push_back(static_cast<uint64_t>(std::llround(t)));
  } else {
    for (double p : pos)
      grid.beats.push_back(static_cast<uint64_t>(std::llround(std::max(p, 0.0))));
  }
  return grid;
}

}  // namespace beatgrid::detail
