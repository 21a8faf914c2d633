// The render callback driven without a server: statuses, position, end of
// track, level meter pacing and the armed synchronised start.
#include <algorithm>
#include <functional>
#include <limits>

#include "engine_fixture.h"

namespace tavrin::test {
namespace {

using R = EngineFixture;
constexpr DeckId D = DeckId::A;

// A track of silence with 15 ms 2 kHz bursts at the given frames.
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

// Output frame of the middle of the first burst (power-weighted over the
// frames above 0.02, so the fading memory of the filters does not count),
// from `from` on.
double burst_centre(const std::vector<float>& out, size_t from) {
  double sum = 0, weighted = 0;
  size_t last = 0;
  for (size_t i = from; i < out.size() / 2; ++i) {
    const double p = static_cast<double>(out[2 * i]) * out[2 * i];
    if (p < 4e-4)
      continue;
    if (sum > 0 && i > last + 2000)
      break;  // the next burst
    last = i;
    sum += p;
    weighted += p * static_cast<double>(i);
  }
  return sum > 0 ? weighted / sum : -1.0;
}

// Output frame where the first burst from `from` on starts: where its 2 kHz
// level in a 1 ms window first reaches a tenth of the burst's peak, less the
// rise of a burst stretched by `tempo` to that level. Where a listener hears
// a click start: the stretcher keeps a click's shape rather than stretching
// it, so its middle says less about its timing than its attack.
double burst_attack(const std::vector<float>& out, size_t from, double tempo) {
  const size_t n = out.size() / 2, len = 44;
  std::vector<double> re(n + 1, 0.0), im(n + 1, 0.0), level(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * std::numbers::pi * 2000.0 * static_cast<double>(i) / 44100.0;
    re[i + 1] = re[i] + out[2 * i] * std::cos(ph);
    im[i + 1] = im[i] + out[2 * i] * std::sin(ph);
  }
  for (size_t i = len; i <= n; ++i)
    level[i - len / 2 - 1] = std::hypot(re[i] - re[i - len], im[i] - im[i - len]);
  size_t first = from;
  while (first < n && level[first] < 2.0)  // the burst's level is about 11
    ++first;
  if (first == n)
    return -1.0;
  double peak = 0.0;
  for (size_t i = first; i < std::min(n, first + 2000); ++i)
    peak = std::max(peak, level[i]);
  while (first > from && level[first - 1] >= 0.1 * peak)
    --first;
  return static_cast<double>(first) - std::asin(0.1) / std::numbers::pi * 661.0 / tempo;
}

TEST_F(R, PausedDeckSendsPositionEveryBufferAndOutputsSilence) {
  loaded_track(D, 20000);
  cmd(cmd::Seek{D, 0.25f});
  drain();
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(silent(render(D, 256, 20.0)));
  const auto st = drain();
  ASSERT_EQ(st.size(), 5u);  // no Vu for silent buffers
  for (const auto& s : st) {
    ASSERT_TRUE(std::holds_alternative<status::Position>(s));
    EXPECT_EQ(std::get<status::Position>(s).frames, 5000u);
  }
  EXPECT_EQ(par(D).position.load(), 5000u);
}

TEST_F(R, PositionMovesBySourceFramesAtTheTempo) {
  struct Case {
    float tempo;
    uint32_t n;
    uint64_t per_buffer;
  };
  for (const Case c : {Case{2.0f, 1024, 2048}, Case{0.5f, 1024, 512}, Case{1.0f, 300, 300}, Case{3.0f, 256, 512}}) {
    loaded_track(D, 200000);
    par(D).tempo.store(c.tempo);
    cmd(cmd::Play{D});
    // The start was primed: the reader is ahead by what the stretcher holds,
    // and the heard position is the start.
    const uint64_t read_ahead = state(D).position;
    EXPECT_GT(read_ahead, 0u);
    EXPECT_EQ(state(D).heard_position(), 0u);
    for (uint64_t i = 1; i <= 4; ++i) {
      render(D, c.n);
      EXPECT_EQ(state(D).position, read_ahead + i * c.per_buffer) << "tempo " << c.tempo;
      EXPECT_EQ(state(D).heard_position(), i * c.per_buffer) << "tempo " << c.tempo;
    }
    drain();
    render(D, c.n);
    const auto st = drain();
    ASSERT_FALSE(st.empty());
    ASSERT_TRUE(std::holds_alternative<status::Position>(st.back()));
    EXPECT_EQ(std::get<status::Position>(st.back()).frames, 5 * c.per_buffer);
    EXPECT_EQ(par(D).position.load(), 5 * c.per_buffer);
  }
}

TEST_F(R, BuffersLargerThanOneDspBlockAreRenderedWhole) {
  loaded_track(D, 100000);
  cmd(cmd::Play{D});
  const uint32_t n = DeckDsp::MAX_BLOCK_FRAMES * 2 + 100;
  std::vector<float> out;
  for (int i = 0; i < 2; ++i)
    out = render(D, n);
  EXPECT_EQ(state(D).heard_position(), 2u * n);
  // Every frame was written (the buffer starts out filled with 123).
  for (float x : out)
    ASSERT_LT(std::fabs(x), 2.0f);
  EXPECT_FALSE(silent(out));
}

TEST_F(R, EndedOnceAtTheEndOfALoadedTrack) {
  loaded_track(D, 3000);
  cmd(cmd::Play{D});
  drain();
  // The start was primed, so the track's frames are heard from the first
  // buffer on; the deck ends soon after the buffer that gives out its last
  // frame (2048..3071), once the stretcher's last window has rung out (a
  // fixed spare), not a whole stretcher latency later.
  int buffers = 0;
  while (state(D).playing && buffers < 100) {
    EXPECT_FALSE(silent(render(D, 1024)));
    ++buffers;
  }
  EXPECT_EQ(buffers, 4);
  EXPECT_EQ(state(D).position, 3000u);
  EXPECT_EQ(state(D).heard_position(), 3000u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(silent(render(D, 1024)));
  const auto st = drain();
  EXPECT_EQ(count<status::Ended>(st), 1u);
  EXPECT_EQ(count<status::Position>(st), static_cast<size_t>(buffers) + 3u);
  EXPECT_EQ(par(D).end_count.load(), 1u);

  cmd(cmd::Play{D});  // Play without moving: ends again at once
  EXPECT_TRUE(silent(render(D, 1024)));
  EXPECT_FALSE(state(D).playing);
  EXPECT_EQ(count<status::Ended>(drain()), 1u);
}

TEST_F(R, WhileLoadingTheDeckWaitsAtTheEndAndGoesOn) {
  const uint64_t g = load(D);
  append(D, g, tone(8192));
  cmd(cmd::Play{D});
  int sounding = 0;
  for (int i = 0; i < 12; ++i)
    sounding += silent(render(D, 1024)) ? 0 : 1;
  // It read all that is loaded and then waits, holding what the stretcher
  // has not given out yet.
  EXPECT_LT(sounding, 8);
  EXPECT_TRUE(state(D).playing);
  EXPECT_EQ(state(D).position, 8192u);
  const uint64_t heard = state(D).heard_position();
  EXPECT_LT(heard, 8192u);
  EXPECT_TRUE(silent(render(D, 1024)));
  EXPECT_EQ(state(D).heard_position(), heard);
  EXPECT_EQ(count<status::Ended>(drain()), 0u);

  append(D, g, tone(4096, 440.0f, 0.5f, 8192));
  EXPECT_FALSE(silent(render(D, 1024)));
  EXPECT_EQ(state(D).position, 9216u);
  cmd(cmd::LoadFinished{D, g});
  for (int i = 0; i < 12; ++i)  // the rest of the track
    render(D, 1024);
  EXPECT_FALSE(state(D).playing);
  EXPECT_EQ(count<status::Ended>(drain()), 1u);
}

TEST_F(R, VuAtMostEvery16Milliseconds) {
  loaded_track(D, 400000);
  cmd(cmd::Play{D});
  drain();
  // 200 buffers of 5.8 ms each: 1160 ms.
  size_t vu = 0, position = 0;
  for (int i = 0; i < 200; ++i) {
    render(D, 256, 256.0 / 44.1);
    for (const auto& s : drain()) {
      vu += std::holds_alternative<status::Vu>(s) ? 1 : 0;
      position += std::holds_alternative<status::Position>(s) ? 1 : 0;
    }
  }
  EXPECT_EQ(position, 200u);
  // One every third buffer (17.4 ms), never two closer than 16 ms.
  EXPECT_GE(vu, 60u);
  EXPECT_LE(vu, 1160u / 16u + 1u);

  // A clock that steps back sends nothing until it passes the last Vu again.
  render(D, 256, -100.0);
  render(D, 256, 0.0);
  EXPECT_EQ(count<status::Vu>(drain()), 0u);
}

TEST_F(R, VuCarriesThePeaksOfTheBuffer) {
  loaded_track(D, 200000);
  cmd(cmd::Play{D});
  par(D).volume.store(1.0f);
  float left = 0.0f;
  for (int i = 0; i < 40; ++i) {
    render(D, 1024, 20.0);
    for (const auto& s : drain())
      if (auto* v = std::get_if<status::Vu>(&s))
        left = v->left;
  }
  EXPECT_NEAR(left, 0.5f, 0.1f);  // a 0.5 tone at unity gain
}

TEST_F(R, ArmedDeckStartsInTheBufferTheMasterReachesTheTarget) {
  constexpr DeckId M = DeckId::Z;
  loaded_track(D, 100000);
  state(D).sync = SyncArm{index_of(M), 88200, 1000, 5000};
  par(M).position.store(88199);
  drain();
  EXPECT_TRUE(silent(render(D, 1024)));
  EXPECT_FALSE(state(D).playing);
  EXPECT_EQ(count<status::SyncStarted>(drain()), 0u);

  par(M).position.store(88200);
  render(D, 1024, 20.0);
  EXPECT_TRUE(state(D).playing);
  EXPECT_FALSE(state(D).sync.has_value());
  EXPECT_EQ(state(D).position, 1000u + 1024u);  // that buffer already reads from start_frame
  EXPECT_EQ(par(D).bass_kill_total.load(), 5000u);
  EXPECT_EQ(par(D).bass_kill_remaining.load(), 5000u - 1024u);
  const auto st = drain();
  ASSERT_EQ(st.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<status::SyncStarted>(st[0]));
  EXPECT_FALSE(std::get<status::SyncStarted>(st[0]).immediate);
  EXPECT_TRUE(std::holds_alternative<status::Vu>(st[1]));
  EXPECT_TRUE(std::holds_alternative<status::Position>(st[2]));

  for (int i = 0; i < 5; ++i)
    render(D, 1024);
  EXPECT_EQ(par(D).bass_kill_remaining.load(), 0u);  // never below zero
  EXPECT_EQ(par(D).bass_kill_total.load(), 5000u);
}

TEST_F(R, ArmedStartIsLimitedToTheLoadedFrames) {
  const uint64_t g = load(D);
  append(D, g, tone(500));
  state(D).sync = SyncArm{index_of(DeckId::S), 10, 2000, 0};
  par(DeckId::S).position.store(10);
  render(D, 256);
  EXPECT_TRUE(state(D).playing);
  EXPECT_EQ(state(D).position, 500u);  // waits there while loading continues
  EXPECT_EQ(par(D).bass_kill_total.load(), 0u);
}

TEST_F(R, ArmedStartFiresOnTheFrameTheMastersHeardPositionCrossesTheBarLine) {
  // The master's last buffer ended at clock frame 5000 with its heard
  // position at 100000; the slave's buffer starts at clock 5000 + `lag` (the
  // master may render before or after it in a cycle).
  struct Case {
    float master_speed;
    int64_t lag;
    double to_bar;  // master frames from its published position to the bar line
  };
  constexpr DeckId M = DeckId::Z;
  const Case cases[] = {{1.0f, 0, 700.3},    {0.67f, 0, 300.0}, {1.3f, -1024, 1000.0},
                        {2.0f, 512, 1800.0}, {1.0f, 0, 0.0},    {1.0f, 1024, -50.0}};
  for (const Case c : cases) {
    const uint64_t g = load(D);
    append(D, g, bursts_at(100000, {44100}));
    cmd(cmd::LoadFinished{D, g});
    par(M).position.store(100000);
    par(M).clock_frames.store(5000);
    par(M).speed.store(c.master_speed);
    const auto bar = static_cast<uint64_t>(std::llround(100000.0 + c.to_bar));
    state(D).sync = SyncArm{index_of(M), bar, 44100, 0, 1.0f, par(M).end_count.load()};
    // What arming does: the start is primed at the slave's first beat.
    cmd(cmd::Seek{D, 0.441f});
    ASSERT_EQ(state(D).ready_at, 44100u);
    drain();
    const double heard_at_start = 100000.0 + static_cast<double>(c.lag) * c.master_speed;
    const double wait = std::max(0.0, std::ceil((static_cast<double>(bar) - heard_at_start) / c.master_speed));
    const auto out = render(D, 2048, 0.0, RenderClock{static_cast<uint64_t>(5000 + c.lag), 0});
    ASSERT_TRUE(state(D).playing) << c.to_bar;
    EXPECT_EQ(count<status::SyncStarted>(drain()), 1u);
    // Silence before the crossing, the slave's first beat from it on.
    size_t first = 0;
    while (first < 2048 && out[2 * first] == 0.0f)
      ++first;
    EXPECT_GE(static_cast<double>(first), wait) << "master speed " << c.master_speed << ", " << c.to_bar;
    EXPECT_LE(static_cast<double>(first), wait + 8.0) << "master speed " << c.master_speed << ", " << c.to_bar;
    if (wait + 700.0 < 2048.0) {  // the whole burst in this buffer
      EXPECT_NEAR(burst_centre(out, 0), wait + 330.0, 44.0) << "master speed " << c.master_speed << ", " << c.to_bar;
    }
  }
}

TEST_F(R, AnArmedDeckThatMissedItsBarLineStartsAsIfOnIt) {
  // The master published heard position 100000 at clock 5000 and crosses
  // its bar line 300 frames later; the slave's callback misses two cycles
  // and next runs at clock 5000 + 2048.
  constexpr DeckId M = DeckId::Z;
  struct Case {
    uint64_t missed;
    double expected_skip;  // slave frames it moves on by at its start
  };
  // Missed cycles that take in the bar line are made up from the line on;
  // a master already past the line with nothing missed (it jumped) is not.
  const Case cases[] = {{2048, 1748.0}, {0, 0.0}};
  for (const Case c : cases) {
    loaded_track(D, 200000);
    par(M).position.store(100000);
    par(M).clock_frames.store(5000);
    par(M).speed.store(1.0f);
    state(D).sync = SyncArm{index_of(M), 100300, 44100, 0, 1.0f, par(M).end_count.load()};
    cmd(cmd::Seek{D, 0.2205f});  // what arming does: primed at the slave's first beat
    ASSERT_EQ(state(D).ready_at, 44100u);
    drain();
    render(D, 1024, 0.0, RenderClock{5000 + 2048, c.missed});
    ASSERT_TRUE(state(D).playing);
    EXPECT_NEAR(static_cast<double>(state(D).heard_position()), 44100.0 + c.expected_skip + 1024.0, 2.0) << c.missed;
  }
}

TEST_F(R, ArmedStartWaitsForAMasterThatMovesAndFiresWhenItEnds) {
  constexpr DeckId M = DeckId::Z;
  loaded_track(D, 100000);
  par(M).position.store(1000);
  par(M).speed.store(1.0f);
  state(D).sync = SyncArm{index_of(M), 50000, 0, 0, 1.0f, par(M).end_count.load()};
  EXPECT_TRUE(silent(render(D, 1024)));
  EXPECT_FALSE(state(D).playing);
  EXPECT_FALSE(last_report.forced_sync_start);
  // The master's track ran out before its bar line: start now, and say so.
  par(M).end_count.fetch_add(1);
  par(M).speed.store(0.0f);
  render(D, 1024);
  EXPECT_TRUE(state(D).playing);
  EXPECT_TRUE(last_report.forced_sync_start);
  EXPECT_EQ(count<status::SyncStarted>(drain()), 1u);
}

TEST_F(R, MissedGraphCyclesAreMadeUpAtTheTempo) {
  loaded_track(D, 400000);
  par(D).tempo.store(1.25f);
  cmd(cmd::Play{D});
  render(D, 1024, 0.0, RenderClock{0, 0});
  EXPECT_EQ(state(D).heard_position(), 1280u);
  // Two cycles went by without this deck: it moves on as if it had played them.
  render(D, 1024, 0.0, RenderClock{3072, 2048});
  EXPECT_EQ(last_report.skipped_frames, 2560u);
  EXPECT_EQ(state(D).heard_position(), 1280u + 2560u + 1280u);
  EXPECT_EQ(par(D).position.load(), 5120u);
  EXPECT_EQ(par(D).clock_frames.load(), 4096u);
  // A deck that is not playing has nothing to make up.
  cmd(cmd::Pause{D});
  render(D, 1024, 0.0, RenderClock{8192, 3072});
  EXPECT_EQ(last_report.skipped_frames, 0u);
  EXPECT_EQ(state(D).heard_position(), 5120u);
}

TEST_F(R, FullStatusChannelDropsStatusesButNotAudio) {
  loaded_track(D, 200000);
  cmd(cmd::Play{D});
  for (int i = 0; i < 1100; ++i)
    render(D, 64, 20.0);  // nobody reads
  // (Held to the tempo by the reserve servo, within a few frames.)
  EXPECT_NEAR(static_cast<double>(state(D).heard_position()), 1100.0 * 64.0, 64.0);
  EXPECT_EQ(drain().size(), STATUS_CHANNEL_CAPACITY);
}

TEST_F(R, ATrackAt48kPlaysAtItsTrueSpeed) {
  const uint64_t g = load(D);
  append(D, g, tone(100000), 48000);
  cmd(cmd::Play{D});
  for (int i = 0; i < 441; ++i)
    render(D, 100);  // one second of output
  EXPECT_NEAR(static_cast<double>(state(D).heard_position()), 48000.0, 1.0);
}

// Amplitude of the `hz` component of the left channel of interleaved stereo
// frames [from, to).
double tone_level(const std::vector<float>& out, size_t from, size_t to, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / 44100.0;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double s0 = out[2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

// The fixture, plus a run of buffers rendered in one go.
class RenderJumps : public EngineFixture {
 protected:
  // Renders about `frames` frames of D in buffers of 512 and returns them.
  std::vector<float> render_run(uint64_t frames) {
    std::vector<float> all;
    for (uint64_t done = 0; done < frames; done += 512) {
      const auto b = render(D, 512);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
};

TEST_F(RenderJumps, NothingOfTheOldPlaceSoundsAfterAJump) {
  // The track: 1 s at 1000 Hz, then 3 s at 440 Hz. Each case plays the
  // 440 Hz part, then jumps to 1000 Hz audio.
  struct Case {
    const char* name;
    std::function<void()> jump;
  };
  const std::vector<Case> cases = {
      {"seek",
       [this] {
         cmd(cmd::Seek{D, 0.1f});
       }},
      {"stop and play",
       [this] {
         cmd(cmd::Stop{D});
         render(D, 512);
         cmd(cmd::Play{D});
       }},
      {"go to cue", [this] { cmd(cmd::GotoCue{D}); }},  // the cue is at 0
      {"load",
       [this] {
         const uint64_t g = load(D);
         append(D, g, tone(44100 * 2, 1000.0f));
         cmd(cmd::LoadFinished{D, g});
         cmd(cmd::Play{D});
       }},
      {"armed start",
       [this] {
         cmd(cmd::Pause{D});
         state(D).sync = SyncArm{index_of(DeckId::Z), 0, 4410, 0};
       }},
  };
  for (const Case& c : cases) {
    const uint64_t g = load(D);
    std::vector<float> track = tone(44100, 1000.0f);
    const std::vector<float> rest = tone(44100 * 3, 440.0f, 0.5f, 44100);
    track.insert(track.end(), rest.begin(), rest.end());
    append(D, g, std::move(track));
    cmd(cmd::LoadFinished{D, g});
    cmd(cmd::Seek{D, 0.5f});
    cmd(cmd::Play{D});
    const auto before = render_run(22050);
    ASSERT_GT(tone_level(before, 11025, 22050, 440.0), 0.3) << c.name;

    c.jump();
    const auto after = render_run(22050);
    // The first 200 ms after the jump: 440 Hz there is the old place.
    const double old_level = tone_level(after, 0, 8820, 440.0);
    const double new_level = tone_level(after, 11025, 22050, 1000.0);
    EXPECT_LT(old_level, 0.005) << c.name;
    EXPECT_GT(new_level, 0.3) << c.name;
    EXPECT_EQ(state(D).dsp->stretcher_underrun_frames(), 0u) << c.name;
  }
}

TEST_F(RenderJumps, AJumpIsHeardFromItsTargetFrameAtAnyTempo) {
  // A burst 20 ms after the jump target must sound 20 ms / tempo after the
  // first frame rendered after the jump: no stretcher latency, no silence.
  for (const char* how : {"seek", "go to cue", "hot cue", "play after stop"}) {
    for (const float tempo : {0.67f, 1.0f, 1.3f, 2.0f}) {
      const uint64_t g = load(D);
      constexpr uint64_t TRACK = 441000;
      constexpr uint64_t BURST = 220500 + 882, CUE = 88200;
      append(D, g, bursts_at(TRACK, {CUE + 882, BURST}));
      cmd(cmd::LoadFinished{D, g});
      par(D).tempo.store(tempo);
      const std::string name = std::string(how) + " at tempo " + std::to_string(tempo);
      uint64_t target = 0, burst = 0;
      if (std::string(how) == "seek") {
        cmd(cmd::Play{D});
        render_run(4410);
        cmd(cmd::Seek{D, 0.5f});  // 882 frames before the burst at 220500
        target = BURST - 882;
        burst = BURST;
      } else if (std::string(how) == "go to cue") {
        cmd(cmd::Seek{D, 0.2f});
        cmd(cmd::SetCue{D});
        cmd(cmd::Seek{D, 0.7f});
        cmd(cmd::Play{D});
        render_run(4410);
        cmd(cmd::GotoCue{D});
        target = CUE;
        burst = CUE + 882;
      } else if (std::string(how) == "hot cue") {
        cmd(cmd::Seek{D, 0.2f});
        cmd(cmd::HotCue{D, 2});  // unset: set here
        cmd(cmd::Seek{D, 0.7f});
        cmd(cmd::Play{D});
        render_run(4410);
        cmd(cmd::HotCue{D, 2});  // set: jump, playing on
        EXPECT_TRUE(state(D).playing) << how;
        target = CUE;
        burst = CUE + 882;
      } else {
        cmd(cmd::Play{D});
        render_run(4410);
        cmd(cmd::Stop{D});
        cmd(cmd::Seek{D, 0.2f});
        cmd(cmd::Play{D});
        target = CUE;
        burst = CUE + 882;
      }
      EXPECT_EQ(state(D).heard_position(), target) << name;
      const auto out = render_run(22050);
      const double expected = static_cast<double>(burst - target) / tempo;
      // Within 1 ms at tempo 1; stretched, within 2 ms: the stretcher places
      // a transient up to that far either side by where it falls on its hop
      // grid.
      const double slack = tempo == 1.0f ? 44.0 : 88.0;
      EXPECT_NEAR(burst_attack(out, 0, tempo), expected, slack) << name;
      EXPECT_EQ(state(D).dsp->stretcher_underrun_frames(), 0u) << name;
    }
  }
}

TEST_F(RenderJumps, PauseAndPlayContinueWithoutAGap) {
  loaded_track(D, 44100 * 2);
  cmd(cmd::Play{D});
  auto out = render_run(22016);
  cmd(cmd::Pause{D});
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(silent(render(D, 512)));
  cmd(cmd::Play{D});
  const auto resumed = render_run(22016);
  const size_t join = out.size() / 2;
  out.insert(out.end(), resumed.begin(), resumed.end());
  // A 440 Hz tone at 0.4 moves at most 0.025 per frame: a reset would show
  // as the latency's worth of silence, a cut as a jump.
  float worst_step = 0.0f;
  for (size_t i = join - 2048; i < join + 8192; ++i)
    worst_step = std::max(worst_step, std::fabs(out[2 * (i + 1)] - out[2 * i]));
  EXPECT_LT(worst_step, 0.03f);
  EXPECT_GT(tone_level(out, join, join + 4410, 440.0), 0.35);
}

TEST_F(R, ATrackEndingInALoudToneSoundsToItsLastFrame) {
  // 1 s of silence, then 0.5 s of a loud 1000 Hz tone to the very end.
  struct Case {
    float tempo;
  };
  for (const Case c : {Case{1.0f}, Case{0.8f}, Case{1.5f}}) {
    const uint64_t g = load(D);
    std::vector<float> track(2 * 44100, 0.0f);
    const std::vector<float> end = tone(22050, 1000.0f, 0.5f);
    track.insert(track.end(), end.begin(), end.end());
    append(D, g, std::move(track));
    cmd(cmd::LoadFinished{D, g});
    par(D).tempo.store(c.tempo);
    cmd(cmd::Play{D});
    drain();
    std::vector<float> out;
    size_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
      const auto b = render(D, 512);
      out.insert(out.end(), b.begin(), b.end());
      ended += count<status::Ended>(drain());
    }
    EXPECT_FALSE(state(D).playing);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(silent(render(D, 512)));
    ended += count<status::Ended>(drain());
    EXPECT_EQ(ended, 1u) << "tempo " << c.tempo;

    // From 1024 on: the filters' memory of the previous test's audio fades
    // within the first few frames.
    size_t first = 0, last = 0;
    for (size_t i = 1024; i < out.size() / 2; ++i) {
      if (std::fabs(out[2 * i]) > 0.05f) {
        if (first == 0)
          first = i;
        last = i;
      }
    }
    const double expected = 22050.0 / c.tempo;
    const double measured = static_cast<double>(last - first + 1);
    // Within 5 ms at tempo 1; stretched, the tone's edges smear by up to 10 ms.
    const double slack = (c.tempo == 1.0f ? 0.005 : 0.010) * 44100;
    EXPECT_GE(measured, expected - 0.005 * 44100) << "tempo " << c.tempo;
    EXPECT_LE(measured, expected + slack) << "tempo " << c.tempo;
    par(D).tempo.store(1.0f);
  }
}

// A NaN and an infinity that got into a deck's samples (the loader keeps them
// out; this is the chain's own guard): nothing non-finite is rendered, the
// controller is told once, its RenewStretcher restores the stand-by, and a
// clean track loaded afterwards plays cleanly.
TEST_F(R, ANonFiniteSampleNeverLeavesTheDeckAndTheNextTrackPlaysCleanly) {
  const uint64_t g = load(D);
  std::vector<float> track = tone(44100, 440.0f, 0.5f);
  track[2 * 10000] = std::numeric_limits<float>::quiet_NaN();
  track[2 * 10001 + 1] = std::numeric_limits<float>::infinity();
  append(D, g, std::move(track));
  cmd(cmd::LoadFinished{D, g});
  cmd(cmd::Play{D});
  drain();
  auto all_finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(all_finite(render(D, 512))) << "buffer " << i;
  const auto st = drain();
  ASSERT_EQ(count<status::StretcherReset>(st), 1u);
  for (const auto& s : st) {
    if (const auto* r = std::get_if<status::StretcherReset>(&s)) {
      EXPECT_EQ(r->resets, state(D).dsp->stretcher_resets());
    }
  }
  EXPECT_TRUE(state(D).dsp->wants_spare_stretcher());
  cmd(cmd::RenewStretcher{D});
  EXPECT_FALSE(state(D).dsp->wants_spare_stretcher());
  EXPECT_FALSE(state(D).dsp->stretcher_service_due());

  loaded_track(D, 2 * 44100);
  cmd(cmd::Play{D});
  std::vector<float> out;
  for (int i = 0; i < 120; ++i) {
    const auto b = render(D, 512);
    out.insert(out.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(all_finite(out));
  EXPECT_EQ(count<status::StretcherReset>(drain()), 0u);
  EXPECT_GT(tone_level(out, out.size() / 4, out.size() / 2, 440.0), 0.3);
}

}  // namespace
}  // namespace tavrin::test
