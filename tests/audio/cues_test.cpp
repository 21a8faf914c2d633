// Cue snapping, hot cues, the synced start from where a deck stands, and
// nudges, on real decks without a sound server.
#include "audio/cues.h"

#include "audio/sync.h"
#include "engine_fixture.h"

namespace tavrin::test {
namespace {

TEST(SnapToBeat, NearestBeatWithinAnEighthOfItsSpacing) {
  // Beats 1000 frames apart, then one gap of 2000 (a slower stretch).
  const std::vector<uint64_t> beats{1000, 2000, 3000, 5000};
  struct Case {
    uint64_t frame, want;
  };
  const Case cases[] = {
      {2000, 2000},                // on a beat
      {2125, 2000},                // an eighth after
      {2126, 2126},                // just past it
      {1875, 2000},                // an eighth before
      {1874, 1874}, {1500, 1500},  // half way: no beat is close
      {3250, 3000},                // the spacing there is 2000: a quarter of 1000 is within an eighth of it
      {4751, 5000}, {4749, 4749}, {875, 1000},   // before the first beat, by the first spacing
      {874, 874},   {0, 0},       {5250, 5000},  // after the last beat, by the last spacing
      {5251, 5251},
  };
  for (const Case& c : cases)
    EXPECT_EQ(snap_to_beat(beats, c.frame), c.want) << "frame " << c.frame;
  // Without a grid (or with a single beat, which has no spacing) a cue
  // stays exactly where it is heard.
  EXPECT_EQ(snap_to_beat({}, 1234), 1234u);
  EXPECT_EQ(snap_to_beat({1200}, 1234), 1234u);
}

class Cues : public EngineFixture {
 protected:
  static constexpr DeckId D = DeckId::A;
  // A 100000-frame tone with a beat every 1000 frames from 500.
  void track_with_grid() {
    loaded_track(D, 100000);
    std::vector<uint64_t> beats;
    for (uint64_t b = 500; b < 100000; b += 1000)
      beats.push_back(b);
    cmd(cmd::SetBeats{D, state(D).generation, beats, 120.0f});
    drain();
  }
  // The last CuePoints the engine sent.
  std::optional<status::CuePoints> last_points() {
    std::optional<status::CuePoints> p;
    for (auto& s : drain())
      if (auto* c = std::get_if<status::CuePoints>(&s))
        p = *c;
    return p;
  }
};

TEST_F(Cues, SetJumpAndClearAHotCueAndReportEachChange) {
  track_with_grid();
  cmd(cmd::Seek{D, 0.2f});  // 20000: 500 frames from the beats on either side
  cmd(cmd::HotCue{D, 0});
  EXPECT_EQ(state(D).hot_cues[0], 20000u);
  auto p = last_points();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->generation, state(D).generation);
  EXPECT_EQ(p->hot_cues[0], 20000u);
  EXPECT_EQ(p->hot_cues[1], std::nullopt);

  // Set near a beat, it lands on the beat; the cue too.
  cmd(cmd::Seek{D, 0.401f});  // 40100: beats at 39500 and 40500
  cmd(cmd::HotCue{D, 3});
  EXPECT_EQ(state(D).hot_cues[3], 40100u) << "400 frames from a beat is not near it";
  cmd(cmd::Seek{D, 0.406f});  // 40600, 100 after the beat at 40500
  cmd(cmd::SetCue{D});
  EXPECT_EQ(state(D).cue, 40500u);
  EXPECT_EQ(last_points()->cue, 40500u);

  // A set hot cue is a jump, and a playing deck plays on from it.
  cmd(cmd::Play{D});
  render(D, 512);
  cmd(cmd::HotCue{D, 0});
  EXPECT_TRUE(state(D).playing);
  EXPECT_EQ(state(D).heard_position(), 20000u);
  EXPECT_EQ(state(D).hot_cues[0], 20000u) << "jumping leaves it where it was";
  render(D, 512);
  render(D, 512);
  EXPECT_EQ(state(D).heard_position(), 21024u);
  EXPECT_FALSE(last_points()) << "a jump changes no cue point";

  // Cleared, the next press sets it anew where the deck is heard.
  cmd(cmd::ClearHotCue{D, 0});
  EXPECT_EQ(state(D).hot_cues[0], std::nullopt);
  EXPECT_EQ(last_points()->hot_cues[0], std::nullopt);
  cmd(cmd::HotCue{D, 0});
  EXPECT_EQ(state(D).hot_cues[0], 21024u);
  EXPECT_EQ(last_points()->hot_cues[0], 21024u);

  // Slots past the fourth are dropped.
  cmd(cmd::HotCue{D, 4});
  cmd(cmd::ClearHotCue{D, 200});
  EXPECT_FALSE(last_points());

  // A new track clears them all.
  load(D);
  for (const auto& h : state(D).hot_cues)
    EXPECT_EQ(h, std::nullopt);
}

TEST_F(Cues, WithoutAGridCuesAreSetExactlyWhereHeard) {
  loaded_track(D, 100000);
  cmd(cmd::Seek{D, 0.40001f});
  const uint64_t heard = state(D).heard_position();
  cmd(cmd::HotCue{D, 1});
  cmd(cmd::SetCue{D});
  EXPECT_EQ(state(D).hot_cues[1], heard);
  EXPECT_EQ(state(D).cue, heard);
}

class SyncHere : public EngineFixture {
 protected:
  static constexpr DeckId SLAVE = DeckId::Z, MASTER = DeckId::A;
  // Master playing at 1000 over a beat every 500 frames at 128 BPM; the
  // slave's 120 BPM grid has beats every 500 from 300.
  void decks() {
    loaded_track(MASTER, 100000);
    loaded_track(SLAVE, 100000);
    std::vector<uint64_t> mb, sb;
    for (uint64_t i = 0; i < 100; ++i) {
      mb.push_back(i * 500);
      sb.push_back(300 + i * 500);
    }
    cmd(cmd::SetBeats{MASTER, state(MASTER).generation, mb, 128.0f});
    cmd(cmd::SetBeats{SLAVE, state(SLAVE).generation, sb, 120.0f});
    cmd(cmd::Play{MASTER});
    par(MASTER).position.store(1000);
    drain();
  }
};

TEST_F(SyncHere, StartsFromTheBeatAtOrAfterWhereTheDeckStands) {
  struct Case {
    uint64_t heard;  // slave's heard position when armed
    uint64_t start;
  };
  for (const Case c : {Case{10000, 10300}, Case{10300, 10300}, Case{10400, 10800}, Case{0, 300}}) {
    decks();
    cmd(cmd::Seek{SLAVE, static_cast<float>(c.heard) / 100000.0f});
    ASSERT_EQ(state(SLAVE).heard_position(), c.heard);
    cmd(cmd::SyncPlayHere{SLAVE, MASTER});
    ASSERT_TRUE(state(SLAVE).sync.has_value()) << c.heard;
    // The master's next bar line, the tempo matched, no bass cut.
    EXPECT_EQ(*state(SLAVE).sync, (SyncArm{index_of(MASTER), 2000, c.start, 0, 1.0f, 0})) << c.heard;
    EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 128.0f / 120.0f);
    EXPECT_EQ(count<status::SyncArmed>(drain()), 1u);
    // Primed at its start: heard from that beat when it fires.
    EXPECT_EQ(state(SLAVE).heard_position(), c.start);
    par(MASTER).position.store(2000);
    render(SLAVE, 512);
    EXPECT_TRUE(state(SLAVE).playing);
    EXPECT_EQ(par(SLAVE).bass_kill_total.load(), 0u);
    EXPECT_NEAR(static_cast<double>(state(SLAVE).heard_position()), c.start + 512 * 128.0 / 120.0, 1.0);
    cmd(cmd::Stop{SLAVE});
    par(SLAVE).tempo.store(1.0f);
  }
}

TEST_F(SyncHere, FallsBackAsSyncPlayDoesAndPastTheLastBeat) {
  // Past the slave's last beat there is nothing to start on: it plays at once.
  decks();
  cmd(cmd::Seek{SLAVE, 0.9999f});
  cmd(cmd::SyncPlayHere{SLAVE, MASTER});
  EXPECT_TRUE(state(SLAVE).playing);
  EXPECT_FALSE(state(SLAVE).sync.has_value());
  auto st = drain();
  ASSERT_EQ(count<status::SyncStarted>(st), 1u);
  EXPECT_TRUE(std::get<status::SyncStarted>(st[0]).immediate);
  // A master that does not play: at once too.
  cmd(cmd::Stop{SLAVE});
  cmd(cmd::Pause{MASTER});
  drain();
  cmd(cmd::SyncPlayHere{SLAVE, MASTER});
  EXPECT_TRUE(state(SLAVE).playing);
  EXPECT_EQ(count<status::SyncStarted>(drain()), 1u);
}

TEST_F(SyncHere, CancelKeepsThePlaceAndGivesTheTempoBack) {
  decks();
  par(SLAVE).tempo.store(0.95f);
  cmd(cmd::Seek{SLAVE, 0.1f});
  cmd(cmd::SyncPlayHere{SLAVE, MASTER});
  ASSERT_TRUE(state(SLAVE).sync.has_value());
  cmd(cmd::CancelSync{SLAVE});
  EXPECT_FALSE(state(SLAVE).sync.has_value());
  EXPECT_FALSE(state(SLAVE).playing);
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 0.95f);
  EXPECT_EQ(state(SLAVE).heard_position(), 10300u);
  // It no longer fires at the bar line, and plays from there when asked.
  par(MASTER).position.store(2000);
  render(SLAVE, 512);
  EXPECT_FALSE(state(SLAVE).playing);
  cmd(cmd::Play{SLAVE});
  render(SLAVE, 512);
  EXPECT_NEAR(static_cast<double>(state(SLAVE).heard_position()), 10300 + 512 * 0.95, 1.0);
}

class Nudge : public EngineFixture {
 protected:
  static constexpr DeckId D = DeckId::A;
};

TEST_F(Nudge, MovesThePhaseByTheNudgeAndNoMore) {
  // Read frames taken over 48 buffers of 512, against the same deck unnudged.
  struct Case {
    float tempo;
    int64_t nudge;      // output frames
    double extra_read;  // source frames beyond tempo x frames
  };
  const Case cases[] = {
      {1.0f, NUDGE_FRAMES, 441.0},    // one press: 10 ms ahead
      {1.0f, -NUDGE_FRAMES, -441.0},  // behind
      {1.25f, 2 * NUDGE_FRAMES, 2 * 441.0 * 1.25},
      {1.0f, 300, 12.0},           // ends inside a buffer: exact all the same
      {2.0f, NUDGE_FRAMES, 0.0},   // no faster than the fastest tempo
      {0.5f, -NUDGE_FRAMES, 0.0},  // nor slower than the slowest
      {0.5f, NUDGE_FRAMES, 441.0 * 0.5},
  };
  for (const Case& c : cases) {
    loaded_track(D, 200000);
    par(D).tempo.store(c.tempo);
    cmd(cmd::Play{D});
    const uint64_t start = state(D).position;
    par(D).nudge_frames.store(c.nudge);
    render(D, 512);
    if (c.extra_read != 0.0 && std::abs(c.nudge) >= 512) {
      EXPECT_NEAR(par(D).speed.load(), c.tempo * (c.extra_read > 0 ? 1.04 : 0.96), 1e-4) << c.nudge;
    }
    for (int i = 1; i < 48; ++i)
      render(D, 512);
    EXPECT_EQ(par(D).nudge_frames.load(), 0) << c.nudge;
    EXPECT_NEAR(static_cast<double>(state(D).position - start), 48 * 512 * c.tempo + c.extra_read, 1.0)
        << "tempo " << c.tempo << " nudge " << c.nudge;
    EXPECT_FLOAT_EQ(par(D).speed.load(), c.tempo) << "back to the tempo after it";
    // The heard position follows the read one (all the nudge has come out).
    EXPECT_NEAR(static_cast<double>(state(D).heard_position()), 48 * 512 * c.tempo + c.extra_read, 4.0);
    EXPECT_EQ(state(D).dsp->stretcher_underrun_frames(), 0u);
    cmd(cmd::Stop{D});
  }
}

TEST_F(Nudge, PressesAddUpWithinTheirLimitAndMissedCyclesTakeThemUp) {
  for (int i = 0; i < 3; ++i)
    add_nudge(par(D), NUDGE_FRAMES);
  EXPECT_EQ(par(D).nudge_frames.load(), 3 * NUDGE_FRAMES);
  add_nudge(par(D), -NUDGE_FRAMES);
  EXPECT_EQ(par(D).nudge_frames.load(), 2 * NUDGE_FRAMES);
  add_nudge(par(D), 1000 * NUDGE_FRAMES);
  EXPECT_EQ(par(D).nudge_frames.load(), NUDGE_MAX_FRAMES);
  add_nudge(par(D), -3 * NUDGE_MAX_FRAMES);
  EXPECT_EQ(par(D).nudge_frames.load(), -NUDGE_MAX_FRAMES);

  // Cycles the deck missed carry the nudge that ran through them.
  loaded_track(D, 400000);
  EXPECT_EQ(par(D).nudge_frames.load(), 0) << "a new track starts unnudged";
  cmd(cmd::Play{D});
  render(D, 1024, 0.0, RenderClock{0, 0});
  par(D).nudge_frames.store(1000);
  render(D, 1024, 0.0, RenderClock{3072, 2048});
  EXPECT_EQ(last_report.skipped_frames, 2048u + 40u);
  EXPECT_EQ(par(D).nudge_frames.load(), 0);
  // Stop drops what is left.
  par(D).nudge_frames.store(5000);
  cmd(cmd::Stop{D});
  EXPECT_EQ(par(D).nudge_frames.load(), 0);
}

}  // namespace
}  // namespace tavrin::test
