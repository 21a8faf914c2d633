#pragma once
// Queen Mary's TempoTrackV2 (libqm-dsp) run the way its own plugins run it,
// for the beat-grid benchmarks to compare against.

#include <dsp/onsets/DetectionFunction.h>
#include <dsp/tempotracking/TempoTrackV2.h>

#include <cmath>
#include <vector>

#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"

namespace bench {

// Queen Mary's tracker as the loader would use it: complex spectral
// difference at the same hop, then TempoTrackV2's period and beats.
inline beatgrid::BeatGrid track_qm(const std::vector<float>& samples, uint32_t rate) {
  // The tracker's windows assume a hop of about 11.6 ms, so the hop
  // follows the rate (512 at 44.1 kHz) as its users set it.
  const auto step = static_cast<unsigned>(std::lround(rate * 0.01161));
  unsigned frame = 1;
  while (frame < 2 * step)
    frame *= 2;
  DFConfig config{step, frame, DF_COMPLEXSD, 3.0, false, -1.0, -1.0};
  DetectionFunction df(config);
  std::vector<double> buffer(frame), values;
  for (std::size_t start = 0; start + frame <= samples.size(); start += step) {
    for (unsigned j = 0; j < frame; ++j)
      buffer[j] = samples[start + j];
    values.push_back(df.processTimeDomain(buffer.data()));
  }
  // As QM's own plugins feed it: without the first two values (the
  // function's start-up) and without the trailing zeros.
  while (!values.empty() && values.back() <= 0.0)
    values.pop_back();
  if (values.size() < 16)
    return {};
  values.erase(values.begin(), values.begin() + 2);
  for (double& v : values)
    if (!std::isfinite(v))
      v = 0.0;
  TempoTrackV2 tracker(static_cast<float>(rate), step);
  // The tracker writes one period per value without sizing the vector itself.
  std::vector<double> periods(values.size()), tempi, beats;
  tracker.calculateBeatPeriod(values, periods, tempi);
  tracker.calculateBeats(values, periods, beats);
  beatgrid::BeatGrid g;
  if (beats.size() < 4)
    return g;
  std::vector<double> k, pos;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    k.push_back(static_cast<double>(i));
    pos.push_back((beats[i] + 2.0) * step);
  }
  beatgrid::detail::Line line = beatgrid::detail::fit_line(k, pos, 0.0);
  double raw = rate * 60.0 / line.slope;
  g.bpm = beatgrid::detail::fold_bpm(raw);
  for (double p : pos)
    g.beats.push_back(static_cast<uint64_t>(std::llround(std::max(p, 0.0))));
  if (g.bpm > 1.5 * raw) {  // doubled: add the midpoints
    std::vector<uint64_t> doubled;
    for (std::size_t i = 0; i < g.beats.size(); ++i) {
      doubled.push_back(g.beats[i]);
      if (i + 1 < g.beats.size())
        doubled.push_back((g.beats[i] + g.beats[i + 1]) / 2);
    }
    g.beats = doubled;
  } else if (g.bpm < 0.75 * raw) {
    std::vector<uint64_t> halved;
    for (std::size_t i = 0; i < g.beats.size(); i += 2)
      halved.push_back(g.beats[i]);
    g.beats = halved;
  }
  return g;
}

}  // namespace bench
