// Where the grid's beats sit on music-like material: on the attack (where a
// slowly rising one starts), on the kick rather than the off-beat, on the
// beat of a broken kick pattern, to the last beat of a long track, along a
// tempo that steps, after pickup kicks, under a bass struck on every off
// sixteenth, and at the beat's period when the first grid took a beat and a
// half.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"
#include "beatgrid/groove.h"

namespace beatgrid {
namespace {

using namespace beatgrid::testing;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Offsets (frames) of the grid line nearest to each beat inside [from, to).
std::vector<double> offsets(const BeatGrid& g, const std::vector<double>& beats, double from, double to) {
  std::vector<double> out;
  for (double b : beats)
    if (b >= from && b < to)
      out.push_back(nearest_line(g.beats, b));
  return out;
}

// The loader's two steps on a track held whole: the first minute's grid,
// then the fit over the whole track, laid to its end.
BeatGrid whole_track_grid(const std::vector<float>& samples, uint32_t rate) {
  std::size_t minute = std::min<std::size_t>(samples.size(), std::size_t{rate} * 60);
  BeatGrid first = detect_beat_grid(std::span<const float>(samples.data(), minute), rate);
  TrackEnvelope envelope(rate);
  envelope.push(samples);
  BeatGrid whole = fit_whole_track(envelope, first);
  extend_beat_grid(whole, samples.size());
  return whole;
}

// The first minute's grid and the whole track's: each must put its lines
// on the true beats (median offset within 3 ms) over the span it covers.
void expect_both_grids_on_the_beats(const std::vector<float>& samples,
                                    uint32_t rate,
                                    const std::vector<double>& beats) {
  const std::size_t minute = std::size_t{rate} * 60;
  const double frames = static_cast<double>(samples.size());
  BeatGrid first = detect_beat_grid(std::span<const float>(samples.data(), minute), rate);
  BeatGrid whole = whole_track_grid(samples, rate);
  for (const BeatGrid* grid : {&first, &whole}) {
    ASSERT_GT(grid->bpm, 0.0);
    double to = grid == &first ? static_cast<double>(minute) : frames;
    std::vector<double> off = offsets(*grid, beats, 2.0 * rate, to - 2.0 * rate);
    ASSERT_FALSE(off.empty());
    EXPECT_LE(std::fabs(median(off)), 3.0 * rate / 1000.0) << "median offset " << median(off) << " frames";
  }
}

// A kick or a snare on every beat, starting at a frame that is no multiple of
// any block size, with off-beat hats: each grid line must sit where the drum's
// sound starts.
TEST(BeatPlacement, DrumOnTheBeatGivesABeatOnItsAttack) {
  struct Case {
    uint32_t rate;
    Voice drum;
    double bpm;
  };
  for (Case c : {Case{44100, Voice::Kick, 120.0}, Case{48000, Voice::Kick, 127.0}, Case{44100, Voice::Snare, 124.0},
                 Case{48000, Voice::Snare, 96.0}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << (c.drum == Voice::Kick ? "kick" : "snare") << ", "
                                      << c.bpm << " BPM");
    const uint64_t frames = uint64_t{c.rate} * 60;
    std::vector<double> beats = beat_frames(c.bpm, c.rate, 12345.0, frames);
    Groove g(c.rate);
    for (double b : beats) {
      g.add(b, c.drum, 1.0f);
      g.add(b + 0.5 * c.rate * 60.0 / c.bpm, Voice::Hat, 0.6f);
    }
    g.sort();
    std::vector<float> samples = g.render_all(frames);
    BeatGrid grid = detect_beat_grid(samples, c.rate);
    ASSERT_GT(grid.bpm, 0.0);
    std::vector<double> off = offsets(grid, beats, 2.0 * c.rate, frames - 2.0 * c.rate);
    ASSERT_GT(off.size(), 50u);
    const double ms = c.rate / 1000.0;
    EXPECT_LE(std::fabs(median(off)), 3.0 * ms) << "median offset " << median(off) / ms << " ms";
    for (double o : off)
      ASSERT_LE(std::fabs(o), 6.0 * ms) << o / ms << " ms";
  }
}

// Clicks that swell in over 7.5 ms (a sine-shaped burst), alone or over a
// 60 Hz kick that rises in 3 ms: the whole track's grid sits where each
// click's sound starts, not part way up its rise or where the low band's
// filtered level has grown, at 44.1 and 48 kHz.
TEST(BeatPlacement, SlowAttacksGetTheirBeatWhereTheSoundStarts) {
  for (uint32_t rate : {44100u, 48000u}) {
    for (bool kick : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, kick " << kick);
      const double bpm = kick ? 126.0 : 120.0, hz = kick ? 3000.0 : 1000.0;
      const uint64_t frames = uint64_t{rate} * 40;
      std::vector<double> beats = beat_frames(bpm, rate, 0.25 * rate + 17.0, frames - rate);
      std::vector<float> samples(frames, 0.0f);
      const auto burst = static_cast<std::size_t>(0.015 * rate);
      for (std::size_t n = 0; n < beats.size(); ++n) {
        const auto at = static_cast<std::size_t>(beats[n]);
        const double amp = n % 4 == 0 ? 0.5 : 0.25;
        for (std::size_t i = 0; i < burst; ++i)
          samples[at + i] += static_cast<float>(amp * std::sin(std::numbers::pi * static_cast<double>(i) / burst) *
                                                std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        for (std::size_t i = 0; kick && i < static_cast<std::size_t>(0.15 * rate); ++i) {
          const double t = static_cast<double>(i) / rate;
          samples[at + i] += static_cast<float>(0.4 * std::exp(-t / 0.05) * std::min(1.0, t / 0.003) *
                                                std::sin(2.0 * std::numbers::pi * 60.0 * t));
        }
      }
      std::vector<double> off = offsets(whole_track_grid(samples, rate), beats, 2.0 * rate, frames - 2.0 * rate);
      ASSERT_GT(off.size(), 50u);
      const double ms = rate / 1000.0;
      EXPECT_LE(std::fabs(median(off)), 0.75 * ms) << "median offset " << median(off) / ms << " ms";
    }
  }
}

// House and reggae-like grooves whose off-beats are louder than the beat:
// open hats, chord stabs and bass notes between steady kicks. The grid must
// sit on the kicks, in the first minute and over the whole track.
TEST(BeatPlacement, OffBeatHeavyGrooveGetsTheGridOnTheKick) {
  struct Case {
    double bpm;
    bool hats, chords, bass;
  };
  const uint32_t rate = 44100;
  for (Case c : {Case{120.0, true, true, true}, Case{126.3, true, false, true}, Case{140.0, false, true, false},
                 Case{110.0, true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.bpm << " BPM, hats " << c.hats << " chords " << c.chords << " bass "
                                      << c.bass);
    const uint64_t frames = uint64_t{rate} * 90;
    std::vector<double> beats = beat_frames(c.bpm, rate, 3000.0, frames);
    const double half = 0.5 * rate * 60.0 / c.bpm;
    Groove g(rate);
    for (double b : beats) {
      g.add(b, Voice::Kick, 0.6f);
      if (c.hats)
        g.add(b + half, Voice::Hat, 2.0f);
      if (c.chords)
        g.add(b + half, Voice::Chord, 1.5f);
      if (c.bass)
        g.add(b + half, Voice::Bass, 0.8f);
    }
    g.sort();
    expect_both_grids_on_the_beats(g.render_all(frames), rate, beats);
  }
}

// Six bars of a chord struck on each bar's first beat before the kick comes
// in: the grid reaches back over them to the track's first beat, by whole
// bars, so that its lines sit on the intro's beats too and its bar lines
// stay on the bars.
TEST(BeatPlacement, GridReachesBackOverAnIntroWithoutTheKick) {
  const uint32_t rate = 48000;
  const double bpm = 124.0;
  const uint64_t frames = uint64_t{rate} * 80;
  std::vector<double> beats = beat_frames(bpm, rate, 1500.0, frames);
  const double half = 0.5 * rate * 60.0 / bpm;
  Groove g(rate);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (i < 24) {
      if (i % 4 == 0)
        g.add(beats[i], Voice::Chord, 0.5f);
      continue;
    }
    g.add(beats[i], Voice::Kick, 0.6f);
    g.add(beats[i] + half, Voice::Hat, 0.8f);
  }
  g.sort();
  BeatGrid grid = whole_track_grid(g.render_all(frames), rate);
  ASSERT_FALSE(grid.beats.empty());
  EXPECT_NEAR(static_cast<double>(grid.beats.front()), beats[0], 0.015 * rate);
  std::vector<double> off = offsets(grid, beats, 0.0, static_cast<double>(frames) - 2.0 * rate);
  EXPECT_LE(*std::max_element(off.begin(), off.end()), 0.015 * rate);
  EXPECT_GE(*std::min_element(off.begin(), off.end()), -0.015 * rate);
}

// Broken beats whose kicks fall more often between the beats than on them,
// with the snare on 2 and 4 and hats on every eighth, in one case a bass
// note on every eighth as well (its sound fills the snare's band on every
// position): the kick on the one and the backbeat snare put the grid on the
// beat, not on the off-beat kicks.
TEST(BeatPlacement, BrokenKickWithBackbeatGetsTheGridOnTheBeat) {
  struct Case {
    double bpm;
    std::vector<double> kicks;  // in beats from the bar's start
    bool bass = false;
  };
  const uint32_t rate = 48000;
  for (const Case& c : {Case{132.0, {0.0, 1.5, 2.5}}, Case{96.0, {0.0, 0.75, 2.5}}, Case{170.0, {0.0, 2.5, 3.5}},
                        Case{124.0, {0.0, 1.5, 2.5}, true}}) {
    SCOPED_TRACE(::testing::Message() << c.bpm << " BPM, " << c.kicks.size() << " kicks a bar");
    const uint64_t frames = uint64_t{rate} * 75;
    std::vector<double> beats = beat_frames(c.bpm, rate, 7777.0, frames);
    const double period = rate * 60.0 / c.bpm;
    Groove g(rate);
    for (std::size_t i = 0; i < beats.size(); ++i) {
      if (i % 4 == 0)
        for (double k : c.kicks)
          g.add(beats[i] + k * period, Voice::Kick, 0.8f);
      if (i % 2 == 1)
        g.add(beats[i], Voice::Snare, 1.0f);
      g.add(beats[i], Voice::Hat, 0.4f);
      g.add(beats[i] + 0.5 * period, Voice::Hat, 0.6f);
      if (c.bass) {
        g.add(beats[i], Voice::Bass, 0.5f);
        g.add(beats[i] + 0.5 * period, Voice::Bass, 0.5f);
      }
    }
    g.sort();
    expect_both_grids_on_the_beats(g.render_all(frames), rate, beats);
  }
}

// A kick on every beat and another, as strong, a sixteenth before it (the
// dotted kick of a bossa nova), with a bass note held from the beat and a
// shaker on every sixteenth: the early kick leads into the beat, and the
// grid sits on the later one.
TEST(BeatPlacement, PickupKickBeforeEachBeatLeavesTheGridOnTheBeat) {
  const uint32_t rate = 44100;
  for (double bpm : {128.0, 143.0}) {
    SCOPED_TRACE(::testing::Message() << bpm << " BPM");
    const uint64_t frames = uint64_t{rate} * 75;
    std::vector<double> beats = beat_frames(bpm, rate, 9000.0, frames);
    const double sixteenth = 0.25 * rate * 60.0 / bpm;
    Groove g(rate);
    for (double b : beats) {
      g.add(b, Voice::Kick, 0.7f);
      g.add(b - sixteenth, Voice::Kick, 0.7f);
      g.add(b, Voice::Bass, 0.3f);
      for (int s = 0; s < 4; ++s)
        g.add(b + s * sixteenth, Voice::Hat, 0.5f);
    }
    g.sort();
    expect_both_grids_on_the_beats(g.render_all(frames), rate, beats);
  }
}

// A funk groove whose bass strikes every off sixteenth as hard as the kick
// (two low hits in every beat, the kick's in between), the kick on 1 and 3,
// the snare on 2 and 4 and hats on every sixteenth: the whole track's grid
// sits on the kick, not a sixteenth off on the bass.
TEST(BeatPlacement, BassOnEveryOffSixteenthLeavesTheGridOnTheKick) {
  struct Case {
    double bpm;
    uint32_t rate;
    float bass;
  };
  for (Case c : {Case{100.0, 44100, 1.0f}, Case{108.0, 48000, 1.4f}, Case{116.0, 44100, 1.2f}}) {
    SCOPED_TRACE(::testing::Message() << c.bpm << " BPM, bass " << c.bass);
    const uint64_t frames = uint64_t{c.rate} * 75;
    std::vector<double> beats = beat_frames(c.bpm, c.rate, 5000.0, frames);
    const double sixteenth = 0.25 * c.rate * 60.0 / c.bpm;
    Groove g(c.rate);
    for (std::size_t i = 0; i < beats.size(); ++i) {
      g.add(beats[i], i % 2 == 0 ? Voice::Kick : Voice::Snare, 0.8f);
      for (int s = 0; s < 4; ++s)
        g.add(beats[i] + s * sixteenth, Voice::Hat, 0.4f);
      g.add(beats[i] + sixteenth, Voice::Slap, c.bass);
      g.add(beats[i] + 3.0 * sixteenth, Voice::Slap, c.bass);
    }
    g.sort();
    const std::vector<float> samples = g.render_all(frames);
    BeatGrid whole = whole_track_grid(samples, c.rate);
    std::vector<double> off = offsets(whole, beats, 2.0 * c.rate, static_cast<double>(frames) - 2.0 * c.rate);
    ASSERT_FALSE(off.empty());
    EXPECT_LE(std::fabs(median(off)), 3.0 * c.rate / 1000.0) << "median offset " << median(off) << " frames";
  }
}

// Ten minutes at 124.3 BPM, streamed into the envelope the way the loader
// feeds it: the last beat must still be within 15 ms of its kick.
TEST(BeatPlacement, TenMinutesOffARoundTempoHoldToTheLastBeat) {
  const uint32_t rate = 44100;
  const double bpm = 124.3;
  const uint64_t frames = uint64_t{rate} * 600;
  std::vector<double> beats = beat_frames(bpm, rate, 7000.0, frames);
  const double half = 0.5 * rate * 60.0 / bpm;
  Groove g(rate);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    g.add(beats[i], Voice::Kick, 0.8f);
    if (i % 2 == 1)
      g.add(beats[i], Voice::Snare, 0.6f);
    g.add(beats[i] + half, Voice::Hat, 0.8f);
    if (i % 4 == 3)
      g.add(beats[i] + half, Voice::Bass, 0.5f);
  }
  g.sort();
  TrackEnvelope envelope(rate);
  std::vector<float> first_minute;
  std::vector<float> chunk(262144);
  for (uint64_t at = 0; at < frames; at += chunk.size()) {
    std::span<float> piece(chunk.data(), std::min<uint64_t>(chunk.size(), frames - at));
    std::fill(piece.begin(), piece.end(), 0.0f);
    g.render(piece, at);
    envelope.push(piece);
    for (float x : piece)
      if (first_minute.size() < std::size_t{rate} * 60)
        first_minute.push_back(x);
  }
  BeatGrid first = detect_beat_grid(first_minute, rate);
  ASSERT_NEAR(first.bpm, bpm, 0.1);
  BeatGrid whole = fit_whole_track(envelope, first);
  extend_beat_grid(whole, frames);
  EXPECT_NEAR(whole.bpm, bpm, 0.01);
  const double ms = rate / 1000.0;
  // The last kick with enough of its sound inside the track to be heard.
  double last = beats.back() > frames - 0.05 * rate ? beats[beats.size() - 2] : beats.back();
  EXPECT_LE(std::fabs(nearest_line(whole.beats, last)), 15.0 * ms);
  for (double o : offsets(whole, beats, frames - 30.0 * rate, frames - 0.05 * rate))
    ASSERT_LE(std::fabs(o), 15.0 * ms) << o / ms << " ms in the last 30 s";
}

// Two minutes at 120 BPM, then two at 124: the beats follow the step, the BPM
// is the tempo at the start, and the grid extends at the tempo of the end.
TEST(BeatPlacement, TempoStepIsFollowed) {
  const uint32_t rate = 48000;
  const uint64_t frames = uint64_t{rate} * 240;
  std::vector<double> beats = beat_frames(120.0, rate, 5000.0, frames, 120.0 * rate, 124.0);
  const double half = 0.5 * rate * 60.0 / 122.0;
  Groove g(rate);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    g.add(beats[i], Voice::Kick, 0.8f);
    if (i % 2 == 1)
      g.add(beats[i], Voice::Snare, 0.5f);
    g.add(beats[i] + half, Voice::Hat, 0.5f);
  }
  g.sort();
  std::vector<float> samples = g.render_all(frames);
  BeatGrid grid = whole_track_grid(samples, rate);
  EXPECT_NEAR(grid.bpm, 120.0, 0.1);
  const double ms = rate / 1000.0;
  std::vector<double> off = offsets(grid, beats, 2.0 * rate, frames - 2.0 * rate);
  std::size_t within = std::count_if(off.begin(), off.end(), [&](double o) { return std::fabs(o) <= 15.0 * ms; });
  EXPECT_GE(within * 100, off.size() * 98) << within << " of " << off.size() << " beats within 15 ms";
  for (double o : offsets(grid, beats, 130.0 * rate, frames - 2.0 * rate))
    ASSERT_LE(std::fabs(o), 15.0 * ms) << o / ms << " ms after the step";

  // Extended past the end, the grid goes on at the tempo of the end.
  BeatGrid longer = grid;
  extend_beat_grid(longer, frames + 20 * rate);
  ASSERT_GT(longer.beats.size(), grid.beats.size() + 30);
  double spacing = static_cast<double>(longer.beats.back() - longer.beats[longer.beats.size() - 2]);
  EXPECT_NEAR(spacing, rate * 60.0 / 124.0, 2.0);
}

// A band without a click drifts: three minutes whose tempo rises evenly,
// beat by beat, by half a per cent and by two per cent. No straight line
// holds the beats; the beats follow the drift and the BPM is the tempo at the
// start.
TEST(BeatPlacement, TempoThatDriftsEvenlyIsFollowed) {
  for (double drift : {0.005, 0.02}) {
    SCOPED_TRACE(::testing::Message() << "drift " << drift);
    const uint32_t rate = 44100;
    const uint64_t frames = uint64_t{rate} * 180;
    const double bpm = 124.0, beat_count = 180.0 * bpm / 60.0;
    std::vector<double> beats;
    for (double t = 3000.0, i = 0.0; t < static_cast<double>(frames) - 0.1 * rate; i += 1.0) {
      beats.push_back(t);
      t += rate * 60.0 / (bpm * (1.0 + drift * i / beat_count));
    }
    Groove g(rate);
    for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
      g.add(beats[i], Voice::Kick, 0.8f);
      if (i % 2 == 1)
        g.add(beats[i], Voice::Snare, 0.5f);
      g.add(0.5 * (beats[i] + beats[i + 1]), Voice::Hat, 0.5f);
    }
    g.sort();
    std::vector<float> samples = g.render_all(frames);
    BeatGrid grid = whole_track_grid(samples, rate);
    EXPECT_NEAR(grid.bpm, bpm, 0.1);
    const double ms = rate / 1000.0;
    std::vector<double> off = offsets(grid, beats, 2.0 * rate, static_cast<double>(frames) - 2.0 * rate);
    std::size_t within = std::count_if(off.begin(), off.end(), [&](double o) { return std::fabs(o) <= 15.0 * ms; });
    EXPECT_GE(within * 100, off.size() * 98) << within << " of " << off.size() << " beats within 15 ms";
  }
}

// A first grid at the wrong period: a fast groove with every eighth struck
// (kick on the beat, snare between) read every third eighth gets its beat
// back; a shuffle whose triplets make two thirds of a beat just as regular
// keeps the beat it was given, and a slow one given at twice its tempo (as
// the reported range has it) keeps its half beats rather than going over to
// its triplets, which repeat better but are no beat.
TEST(BeatPlacement, PeriodOfABeatAndAHalfIsTakenBackToTheBeat) {
  struct Case {
    double bpm;
    uint32_t rate;
    bool shuffle;
    double first_beats;  // period of the first grid, in beats
  };
  for (Case c : {Case{175.0, 44100, false, 1.5}, Case{164.0, 48000, false, 1.5}, Case{110.0, 44100, true, 1.0},
                 Case{150.0, 48000, true, 1.0}, Case{95.0, 44100, true, 0.5}, Case{92.0, 48000, true, 0.5}}) {
    SCOPED_TRACE(::testing::Message() << c.bpm << " BPM at " << c.rate << " Hz, shuffle " << c.shuffle);
    const uint64_t frames = uint64_t{c.rate} * 60;
    const double beat = c.rate * 60.0 / c.bpm;
    std::vector<double> beats = beat_frames(c.bpm, c.rate, 2100.0, frames);
    Groove g(c.rate);
    for (std::size_t i = 0; i < beats.size(); ++i) {
      double b = beats[i];
      g.add(b, Voice::Kick, 0.6f);
      if (c.shuffle) {
        g.add(b + beat * 2.0 / 3.0, Voice::Hat, 1.5f);
        if (i % 2 == 1)
          g.add(b, Voice::Snare, 0.8f);
      } else {
        g.add(b + 0.5 * beat, Voice::Snare, 0.8f);
        g.add(b, Voice::Hat, 1.0f);
        g.add(b + 0.5 * beat, Voice::Hat, 1.0f);
      }
    }
    g.sort();
    TrackEnvelope envelope(c.rate);
    envelope.push(g.render_all(frames));
    BeatGrid first;
    for (double t = beats.front(); t < static_cast<double>(frames); t += c.first_beats * beat)
      first.beats.push_back(static_cast<uint64_t>(std::llround(t)));
    first.bpm = c.bpm / c.first_beats;
    BeatGrid fit = fit_whole_track(envelope, first);
    EXPECT_NEAR(fit.bpm, c.bpm < 100.0 ? 2.0 * c.bpm : c.bpm, 0.2);
    std::vector<double> off = offsets(fit, beats, 2.0 * c.rate, static_cast<double>(frames) - 2.0 * c.rate);
    ASSERT_FALSE(off.empty());
    EXPECT_LE(std::fabs(median(off)), 3.0 * c.rate / 1000.0) << "median offset " << median(off) << " frames";
  }
}

// Bad input to the whole-track fit: an envelope with nothing in it, a grid
// too small to have a period, and non-finite samples in the stream.
TEST(BeatPlacement, WholeTrackFitKeepsWhatItCannotImprove) {
  const uint32_t rate = 44100;
  TrackEnvelope empty(rate);
  BeatGrid grid{{1000, 23050, 45100}, 120.0};
  EXPECT_EQ(fit_whole_track(empty, grid).beats, grid.beats);
  BeatGrid lone{{1000}, 0.0};
  TrackEnvelope silent(rate);
  std::vector<float> zeros(rate * 10, 0.0f);
  silent.push(zeros);
  EXPECT_EQ(fit_whole_track(silent, lone).beats, lone.beats);
  EXPECT_EQ(fit_whole_track(silent, grid).beats, grid.beats);

  std::vector<double> beats = beat_frames(120.0, rate, 1000.0, rate * 30);
  Groove g(rate);
  for (double b : beats)
    g.add(b, Voice::Kick, 1.0f);
  g.sort();
  std::vector<float> samples = g.render_all(rate * 30);
  for (std::size_t i = 5000; i < samples.size(); i += 44100)
    samples[i] = std::nanf("");
  TrackEnvelope broken(rate);
  broken.push(samples);
  BeatGrid fit = fit_whole_track(broken, grid);
  EXPECT_TRUE(std::isfinite(fit.bpm));
  EXPECT_TRUE(std::is_sorted(fit.beats.begin(), fit.beats.end()));
  EXPECT_NEAR(fit.bpm, 120.0, 0.5);
}

}  // namespace
}  // namespace beatgrid
