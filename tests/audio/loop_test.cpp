// Beat loops: where a loop lies on the grid, the seamless wrap in the render
// (timing, crossfade, heard position) and what ends a loop.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include <fmt/format.h>

#include "audio/loop.h"
#include "engine_fixture.h"

namespace tavrin::test {
namespace {

constexpr DeckId D = DeckId::A;
constexpr uint64_t BEAT = 11025;  // 240 BPM at 44.1 kHz: short loops, quick tests

std::vector<uint64_t> grid(uint64_t first, uint64_t step, size_t count) {
  std::vector<uint64_t> g;
  for (size_t i = 0; i < count; ++i)
    g.push_back(first + i * step);
  return g;
}

TEST(PlaceLoop, StartLengthAndLimits) {
  const std::vector<uint64_t> even = grid(500, 1000, 40);
  // Beats drifting apart by 10 frames each: whole beats land on the grid's
  // own beats, not on a multiple of an average.
  std::vector<uint64_t> drifting;
  for (uint64_t i = 0, f = 500; i < 40; f += 1000 + 10 * i, ++i)
    drifting.push_back(f);
  const LoopRange off{};
  const LoopRange on{2500, 6500, 4.0f, true};
  struct Case {
    const char* name;
    const std::vector<uint64_t>* beats;
    LoopRange current;
    LoopRequest req;
    std::optional<LoopRange> want;
  };
  const std::vector<uint64_t> none;
  const Case cases[] = {
      {"beat before the heard position", &even, off, {4.0f, 2700, 50000, true, 44100}, LoopRange{2500, 6500, 4, true}},
      {"heard exactly on a beat", &even, off, {4.0f, 2500, 50000, true, 44100}, LoopRange{2500, 6500, 4, true}},
      {"a quarter beat", &even, off, {0.25f, 2999, 50000, true, 44100}, LoopRange{2500, 2750, 0.25f, true}},
      {"shorter than a quarter: a quarter",
       &even,
       off,
       {0.01f, 2700, 50000, true, 44100},
       LoopRange{2500, 2750, 0.25f, true}},
      {"longer than 32: 32", &even, off, {64.0f, 2700, 50000, true, 44100}, LoopRange{2500, 34500, 32, true}},
      {"active loop keeps its start", &even, on, {2.0f, 9000, 50000, true, 44100}, LoopRange{2500, 4500, 2, true}},
      {"active loop doubles", &even, on, {8.0f, 3000, 50000, true, 44100}, LoopRange{2500, 10500, 8, true}},
      {"before the first beat: extrapolated, never below 0",
       &even,
       off,
       {1.0f, 300, 50000, true, 44100},
       LoopRange{0, 500, 1, true}},
      {"past the last beat: the last interval goes on",
       &even,
       off,
       {4.0f, 41000, 90000, true, 44100},
       LoopRange{40500, 44500, 4, true}},
      {"drifting grid: whole beats on its beats",
       &drifting,
       off,
       {4.0f, drifting[4] + 5, 90000, true, 44100},
       LoopRange{drifting[4], drifting[8], 4, true}},
      {"drifting grid: half a beat",
       &drifting,
       off,
       {0.5f, drifting[4] + 5, 90000, true, 44100},
       LoopRange{drifting[4], drifting[4] + 520, 0.5f, true}},
      {"no grid: 2 s from the heard position",
       &none,
       off,
       {4.0f, 1000, 500000, true, 44100},
       LoopRange{1000, 89200, 4, true}},
      {"no grid at 48 kHz: a quarter is 125 ms",
       &none,
       off,
       {0.25f, 1000, 500000, true, 48000},
       LoopRange{1000, 7000, 0.25f, true}},
      {"cut at the end of a complete track",
       &even,
       off,
       {4.0f, 2700, 5000, true, 44100},
       LoopRange{2500, 5000, 4, true}},
      {"a track still loading is not cut",
       &even,
       off,
       {4.0f, 2700, 5000, false, 44100},
       LoopRange{2500, 6500, 4, true}},
      {"no room at the end", &none, off, {4.0f, 4990, 5000, true, 44100}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(place_loop(*c.beats, c.current, c.req), c.want) << c.name;
}

// A track of silence with 15 ms 2 kHz bursts starting at the given frames.
std::vector<float> bursts_at(uint64_t frames, std::initializer_list<uint64_t> at) {
  std::vector<float> v(2 * frames, 0.0f);
  for (uint64_t start : at) {
    for (uint64_t i = 0; i < 661 && start + i < frames; ++i) {
      const float x = 0.5f * std::sin(std::numbers::pi_v<float> * static_cast<float>(i) / 661.0f) *
                      std::sin(2.0f * std::numbers::pi_v<float> * 2000.0f * static_cast<float>(i) / 44100.0f);
      v[2 * (start + i)] = v[2 * (start + i) + 1] = x;
    }
  }
  return v;
}

// Output frames of the middles of the bursts in `out` (power-weighted over
// the frames above 0.02).
std::vector<double> burst_centres(const std::vector<float>& out) {
  std::vector<double> centres;
  double sum = 0, weighted = 0;
  size_t last = 0;
  for (size_t i = 0; i < out.size() / 2; ++i) {
    const double p = static_cast<double>(out[2 * i]) * out[2 * i];
    if (p < 4e-4)
      continue;
    if (sum > 0 && i > last + 2000) {
      centres.push_back(weighted / sum);
      sum = weighted = 0;
    }
    last = i;
    sum += p;
    weighted += p * static_cast<double>(i);
  }
  if (sum > 0)
    centres.push_back(weighted / sum);
  return centres;
}

class Loops : public EngineFixture {
 protected:
  // Loads `track` with a grid of a beat every BEAT frames from 0.
  void loaded_with_grid(std::vector<float> track) {
    const uint64_t g = load(D);
    const uint64_t frames = track.size() / 2;
    append(D, g, std::move(track));
    cmd(cmd::LoadFinished{D, g});
    cmd(cmd::SetBeats{D, g, grid(0, BEAT, frames / BEAT + 1), 240.0f});
  }
  // Renders `frames` frames in buffers of `n`, noting the heard position after each.
  std::vector<float> run(uint64_t frames, uint32_t n, std::vector<uint64_t>* heard = nullptr) {
    std::vector<float> all;
    for (uint64_t done = 0; done < frames; done += n) {
      const auto b = render(D, n);
      all.insert(all.end(), b.begin(), b.end());
      if (heard)
        heard->push_back(state(D).heard_position());
    }
    drain();  // the statuses of the run: nobody reads them
    return all;
  }
  LoopRange loop_of(const std::vector<AudioStatus>& st) {
    for (auto it = st.rbegin(); it != st.rend(); ++it) {
      if (const auto* l = std::get_if<status::LoopChanged>(&*it))
        return LoopRange{l->start, l->end, l->beats, l->active};
    }
    ADD_FAILURE() << "no LoopChanged";
    return {};
  }
};

// Bursts on beats 2 and 3 only (20 ms after the beat), a 4-beat loop from
// beat 2: they come round once per turn, every turn the loop's length apart
// at the deck's tempo, and the heard position at each burst is the burst's
// own frame.
TEST_F(Loops, TheWrapIsOnTimeTurnAfterTurnAndTheHeardPositionFollowsIt) {
  for (const float tempo : {1.0f, 0.8f, 1.3f}) {
    loaded_with_grid(bursts_at(BEAT * 16, {2 * BEAT + 882, 3 * BEAT + 882}));
    par(D).tempo.store(tempo);
    cmd(cmd::Seek{D, 2.5f / 16.0f});  // half-way into beat 2
    cmd(cmd::Play{D});
    drain();
    cmd(cmd::SetLoop{D, 4.0f});
    ASSERT_EQ(loop_of(drain()), (LoopRange{2 * BEAT, 6 * BEAT, 4.0f, true}));
    const uint32_t n = 256;
    std::vector<uint64_t> heard;
    const auto out = run(static_cast<uint64_t>(5.5 * 4 * BEAT / tempo), n, &heard);
    const auto centres = burst_centres(out);
    ASSERT_GE(centres.size(), 10u) << "tempo " << tempo;
    const double turn = 4.0 * BEAT / tempo;
    // At tempo 1 the stretcher passes a click through where it was; stretched,
    // it may move one by a few milliseconds.
    const double slack = tempo == 1.0f ? 10.0 : 150.0;
    for (size_t i = 0; i + 2 < centres.size(); ++i) {
      const uint64_t src = (i % 2 == 0 ? 3 : 2) * BEAT + 882 + 330;  // the burst's middle in the track
      EXPECT_NEAR(centres[i + 2] - centres[i], turn, slack) << "tempo " << tempo << " burst " << i;
      // The heard position at the burst, from the end of the buffer before it.
      const auto b = static_cast<size_t>(centres[i]) / n;
      ASSERT_GT(b, 0u);
      const double at = static_cast<double>(heard[b - 1]) + (centres[i] - static_cast<double>(b * n)) * tempo;
      EXPECT_NEAR(at, static_cast<double>(src), slack * tempo) << "tempo " << tempo << " burst " << i;
    }
    for (uint64_t h : heard) {
      ASSERT_GE(h, 2 * BEAT) << "tempo " << tempo;
      ASSERT_LT(h, 6 * BEAT) << "tempo " << tempo;
    }
    EXPECT_EQ(state(D).dsp->stretcher_underrun_frames(), 0u);
    cmd(cmd::Stop{D});
  }
}

// The heard position through the wraps is the one of the same deck playing
// without a loop, folded into the loop: buffer after buffer, at any tempo,
// and across graph cycles the deck missed (made up round the loop).
TEST_F(Loops, TheHeardPositionFoldsAtTheWrap) {
  for (const float tempo : {1.0f, 2.0f, 0.5f, 1.3f}) {
    std::vector<uint64_t> plain, looped;
    for (const bool loop : {false, true}) {
      loaded_with_grid(tone(BEAT * 60));
      par(D).tempo.store(tempo);
      cmd(cmd::Seek{D, 9.25f / 60.0f});
      cmd(cmd::Play{D});
      if (loop)
        cmd(cmd::SetLoop{D, 1.0f});  // [9 beats, 10 beats): wraps before the reader has gone far
      for (uint64_t k = 0; k < 100; ++k) {
        // Twice the graph goes on without the deck for 0.9 and 2.3 beats.
        const uint64_t missed = k == 40 ? BEAT * 9 / 10 : k == 70 ? BEAT * 23 / 10 : 0;
        render(D, 512, 0.0, RenderClock{k * 512, static_cast<uint64_t>(static_cast<double>(missed) / tempo)});
        (loop ? looped : plain).push_back(state(D).heard_position());
        drain();
      }
      cmd(cmd::Stop{D});
    }
    const uint64_t start = 9 * BEAT, len = BEAT;
    for (size_t k = 0; k < plain.size(); ++k)
      ASSERT_EQ(looped[k], start + (plain[k] - start) % len) << "tempo " << tempo << " buffer " << k;
  }
}

// A 1 s loop of a steady tone: a whole number of cycles (the seam joins a
// copy) or a quarter cycle more (the two sides are unrelated). The fade
// joins either without a step; the copy keeps its level exactly, and the
// unrelated sides keep it unstretched and never drop out stretched (the
// stretcher itself dips on the phase turn).
TEST_F(Loops, TheSeamHasNoClickAndNoGap) {
  struct Case {
    double hz;
    float tempo;
    double min_level;  // lowest two-cycle level against the steady one
  };
  const Case cases[] = {{441.0, 1.0f, 0.95}, {441.0, 1.5f, 0.95},  {441.0, 0.75f, 0.95},
                        {440.25, 1.0f, 0.9}, {440.25, 1.5f, 0.25}, {440.25, 0.75f, 0.25}};
  for (const Case& c : cases) {
    std::vector<float> track(2 * BEAT * 16);
    for (size_t i = 0; i < track.size() / 2; ++i)
      track[2 * i] = track[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * c.hz * i / 44100.0));
    loaded_with_grid(std::move(track));
    par(D).tempo.store(c.tempo);
    cmd(cmd::Seek{D, 4.5f / 16.0f});
    cmd(cmd::Play{D});
    cmd(cmd::SetLoop{D, 4.0f});
    std::vector<uint64_t> heard;
    const auto out = run(static_cast<uint64_t>(3.5 * 4 * BEAT / c.tempo), 256, &heard);
    const std::string name = fmt::format("{} Hz at tempo {}", c.hz, c.tempo);
    // Where the wraps are heard: the buffers after which the heard position went back.
    std::vector<size_t> seams;
    for (size_t i = 1; i < heard.size(); ++i) {
      if (heard[i] < heard[i - 1])
        seams.push_back(i * 256);
    }
    EXPECT_GE(seams.size(), 3u) << name;
    // The tempo leaves the pitch alone: the tone (0.4 after the fader) moves
    // at most 0.4 x 2 pi f / rate per output frame.
    const double step = 0.4 * 2.0 * std::numbers::pi * c.hz / 44100.0;
    float worst = 0.0f;
    for (size_t i = 4410; i + 1 < out.size() / 2; ++i)
      worst = std::max(worst, std::fabs(out[2 * (i + 1)] - out[2 * i]));
    EXPECT_LT(worst, 1.3 * step) << name;
    // The level over two cycles (the same at any phase), every 50 frames
    // from 50 ms before to 50 ms after each seam.
    double lowest = 1.0;
    for (const size_t seam : seams) {
      for (size_t i = seam - 2205; i < seam + 2205 && i + 200 < out.size() / 2; i += 50) {
        double sum = 0;
        for (size_t j = i; j < i + 200; ++j)
          sum += static_cast<double>(out[2 * j]) * out[2 * j];
        lowest = std::min(lowest, std::sqrt(sum / 200.0));
      }
    }
    EXPECT_GT(lowest, c.min_level * 0.4 / std::numbers::sqrt2) << name;
    cmd(cmd::Stop{D});
  }
}

TEST_F(Loops, OffPlaysOnThroughTheLoopEnd) {
  loaded_with_grid(tone(BEAT * 16));
  cmd(cmd::Seek{D, 2.5f / 16.0f});
  cmd(cmd::Play{D});
  cmd(cmd::SetLoop{D, 2.0f});  // [2, 4) beats
  std::vector<uint64_t> heard;
  run(5 * BEAT / 2, 512, &heard);  // one and a quarter turns: half-way through the loop
  ASSERT_GE(heard.back(), 3 * BEAT);
  ASSERT_LT(heard.back(), 3 * BEAT + 1024);
  drain();
  cmd(cmd::SetLoop{D, 0.0f});
  EXPECT_FALSE(loop_of(drain()).active);
  heard.clear();
  run(3 * BEAT, 512, &heard);
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_GT(heard.back(), 5 * BEAT);
}

// A jump inside the loop keeps it; one outside ends it, as does a load; every
// set is answered with where the loop lies.
TEST_F(Loops, WhatKeepsAndWhatEndsALoop) {
  struct Case {
    const char* name;
    std::function<void()> act;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"seek inside",
       [this] {
         cmd(cmd::Seek{D, 3.5f / 16.0f});
       },
       true},
      {"seek before",
       [this] {
         cmd(cmd::Seek{D, 1.0f / 16.0f});
       },
       false},
      {"seek past",
       [this] {
         cmd(cmd::Seek{D, 12.0f / 16.0f});
       },
       false},
      {"cue outside", [this] { cmd(cmd::GotoCue{D}); }, false},  // the cue is at 0
      {"stop", [this] { cmd(cmd::Stop{D}); }, false},
      {"load", [this] { load(D); }, false},
      {"change of length",
       [this] {
         cmd(cmd::SetLoop{D, 1.0f});
       },
       true},
  };
  for (const Case& c : cases) {
    loaded_with_grid(tone(BEAT * 16));
    cmd(cmd::Seek{D, 2.5f / 16.0f});
    cmd(cmd::Play{D});
    render(D, 512);
    drain();
    cmd(cmd::SetLoop{D, 4.0f});
    ASSERT_EQ(loop_of(drain()), (LoopRange{2 * BEAT, 6 * BEAT, 4.0f, true})) << c.name;
    c.act();
    const auto st = drain();
    EXPECT_EQ(state(D).loop.active, c.stays) << c.name;
    EXPECT_EQ(count<status::LoopChanged>(st), c.stays && std::string(c.name) == "seek inside" ? 0u : 1u) << c.name;
    if (c.stays) {
      EXPECT_EQ(state(D).loop.start, 2 * BEAT) << c.name;
    }
  }
  EXPECT_EQ(state(D).loop.end, 3 * BEAT) << "a shorter loop keeps its start";

  // A set on an empty deck is answered: no loop.
  load(D);
  drain();
  cmd(cmd::SetLoop{D, 4.0f});
  EXPECT_FALSE(loop_of(drain()).active);
}

// Halving a loop behind the reader sends it back at once: the heard position
// still goes only through frames of the loop once the wrap is heard, and
// never before it.
TEST_F(Loops, AShorterLoopBehindTheReaderWrapsAtOnce) {
  loaded_with_grid(tone(BEAT * 16));
  cmd(cmd::Seek{D, 2.9f / 16.0f});
  cmd(cmd::Play{D});
  cmd(cmd::SetLoop{D, 4.0f});
  render(D, 512);
  cmd(cmd::SetLoop{D, 0.25f});  // [2, 2.25) beats: the reader is past it
  std::vector<uint64_t> heard;
  run(4 * BEAT, 256, &heard);
  const auto back = std::adjacent_find(heard.begin(), heard.end(), std::greater<>());
  ASSERT_NE(back, heard.end());
  EXPECT_TRUE(std::is_sorted(heard.begin(), back + 1)) << "plays on until the wrap is heard";
  for (auto it = back + 1; it != heard.end(); ++it) {
    EXPECT_GE(*it, 2 * BEAT);
    EXPECT_LT(*it, 2 * BEAT + BEAT / 4);
  }
}

}  // namespace
}  // namespace tavrin::test
