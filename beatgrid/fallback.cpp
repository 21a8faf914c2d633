// The fallback beat tracker for music whose onsets the threshold picker cannot
// find: tempo from the autocorrelation of a log band flux, beats by dynamic
// programming (after Ellis, "Beat tracking by dynamic programming", 2007).

#include <algorithm>
#include <cmath>
#include <numeric>

#include "beatgrid/detail.h"

namespace beatgrid::detail {
namespace {

constexpr double MIN_BPM = 100.0;  // candidate periods span one octave: the result is folded anyway
constexpr double MAX_BPM = 200.0;
constexpr int HARMONICS = 4;       // lags L, 2L, 3L, 4L all vote for period L
constexpr double LAG_STEP = 0.02;  // candidate period resolution in frames
// Mean normalised autocorrelation over the harmonics below which the signal
// has no beat to speak of. Noise scores about 0.01, a plain kick loop 0.3 and more.
constexpr double MIN_CONFIDENCE = 0.08;
constexpr double TIGHTNESS = 100.0;      // penalty on log period deviation between beats
constexpr std::size_t MEAN_RADIUS = 8;   // local mean window for the onset function, in frames
constexpr double LINE_MAX_RMS_HOPS = 0.6;  // residual below which the beats are taken as steady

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
    for (std::size_t i = 0; i < n; ++i) c[i] = o[i] - mean;
    std::vector<double> acf(max_lag + 1, 0.0);
    for (std::size_t lag = 0; lag <= max_lag && lag < n; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) sum += c[i] * c[i + lag];
        acf[lag] = sum / static_cast<double>(n - lag);
    }
    if (acf[0] > 0.0) {
        double a0 = acf[0];
        for (double& a : acf) a /= a0;
    }
    return acf;
}

double interpolate(const std::vector<double>& v, double x) {
    auto i = static_cast<std::size_t>(x);
    if (i + 1 >= v.size()) return v.back();
    double f = x - static_cast<double>(i);
    return v[i] * (1.0 - f) + v[i + 1] * f;
}

struct TempoEstimate {
    double period = 0.0;  // frames
    double confidence = 0.0;
};

TempoEstimate estimate_period(const std::vector<double>& acf, double min_lag, double max_lag) {
    TempoEstimate best;
    for (double lag = min_lag; lag <= max_lag; lag += LAG_STEP) {
        double score = 0.0;
        for (int m = 1; m <= HARMONICS; ++m) score += interpolate(acf, lag * m);
        score /= HARMONICS;
        if (score > best.confidence) best = {lag, score};
    }
    return best;
}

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
            if (t >= 0 && t < static_cast<std::ptrdiff_t>(n)) sum += o[static_cast<std::size_t>(t)] * kernel[static_cast<std::size_t>(j + radius)];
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
            if (tau < 0) break;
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
        if (score[t] > score[end]) end = t;
    std::vector<std::size_t> beats;
    for (std::ptrdiff_t t = static_cast<std::ptrdiff_t>(end); t >= 0; t = back[static_cast<std::size_t>(t)])
        beats.push_back(static_cast<std::size_t>(t));
    std::reverse(beats.begin(), beats.end());

    // Drop leading and trailing beats that sit on nothing (an intro of
    // silence, a fade-out): the chain runs on into them for free.
    if (!beats.empty()) {
        double sq = 0.0;
        for (std::size_t b : beats) sq += local[b] * local[b];
        double threshold = 0.5 * std::sqrt(sq / static_cast<double>(beats.size()));
        std::size_t first = 0, last = beats.size();
        while (first < last && local[beats[first]] <= threshold) ++first;
        while (last > first && local[beats[last - 1]] <= threshold) --last;
        beats = std::vector<std::size_t>(beats.begin() + static_cast<std::ptrdiff_t>(first),
                                         beats.begin() + static_cast<std::ptrdiff_t>(last));
    }
    return beats;
}

}  // namespace

BeatGrid track_fallback(std::span<const float> odf, uint32_t sample_rate) {
    if (sample_rate == 0) return {};
    const double frames_per_minute = static_cast<double>(sample_rate) * 60.0 / static_cast<double>(HOP_SIZE);
    const double min_lag = frames_per_minute / MAX_BPM;
    const double max_lag = frames_per_minute / MIN_BPM;
    const auto max_acf_lag = static_cast<std::size_t>(std::ceil(max_lag * HARMONICS)) + 2;
    // Four beats at the slowest candidate tempo at the very least.
    if (odf.size() < 4 * static_cast<std::size_t>(max_lag) + 2 || odf.size() <= max_acf_lag) return {};

    std::vector<double> o = condition(odf);
    double peak = *std::max_element(o.begin(), o.end());
    if (!(peak > 1e-3)) return {};
    std::vector<double> acf = autocorrelation(o, max_acf_lag);
    TempoEstimate tempo = estimate_period(acf, min_lag, max_lag);
    if (tempo.confidence < MIN_CONFIDENCE || tempo.period <= 0.0) return {};

    std::vector<std::size_t> frames = dp_beats(o, tempo.period);
    if (frames.size() < 4) return {};

    std::vector<double> k(frames.size()), pos(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        k[i] = std::round(static_cast<double>(frames[i] - frames[0]) / tempo.period);
        pos[i] = static_cast<double>(frames[i]) * static_cast<double>(HOP_SIZE) + FALLBACK_OFFSET_SAMPLES;
    }
    Line line = fit_line(k, pos, 0.0);
    if (!(line.slope > 0.0) || !std::isfinite(line.slope)) return {};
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
            if (std::fmod(k[i], 2.0) != 0.0) continue;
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
    // that drifts keeps the beats where the music puts them.
    double sq = 0.0;
    for (std::size_t i = 0; i < k.size(); ++i) {
        double r = pos[i] - (line.intercept + line.slope * k[i]);
        sq += r * r;
    }
    double rms_hops = std::sqrt(sq / static_cast<double>(k.size())) / static_cast<double>(HOP_SIZE);
    if (rms_hops <= LINE_MAX_RMS_HOPS) {
        double start = line.intercept;
        if (start < 0.0) start += std::ceil(-start / period) * period;
        double end = line.intercept + line.slope * k.back() + 0.5 * period;
        for (double t = start; t <= end; t += period) grid.beats.push_back(static_cast<uint64_t>(std::llround(t)));
    } else {
        for (double p : pos) grid.beats.push_back(static_cast<uint64_t>(std::llround(std::max(p, 0.0))));
    }
    return grid;
}

}  // namespace beatgrid::detail
