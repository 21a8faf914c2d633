// SyncPlay arming on the command thread: bar-line target, fallbacks with
// their log records, tempo match, bass-cut length.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "audio/sync.h"
#include "engine_fixture.h"
#include "util/log.h"

namespace tavrin::test {
namespace {

// Checks what happens when one deck is told to start in time with another: it is armed for a later
// frame, starts at once, or is refused. The fixture loads both decks, gives them beats and sets
// the master's position by hand, then sends the command and compares deck state, queued statuses
// and log text. Statuses must be drained before the command under test, because several checks
// count exactly what it queued. The bar-line search and the bass-cut length are also tested
// directly, without decks.
constexpr DeckId SLAVE = DeckId::Z;
constexpr DeckId MASTER = DeckId::A;

std::string log_path() {
  // The process id keeps test programs running side by side out of each other's log.
  return fmt::format("/tmp/tavrin-sync-test-{}.log", ::getpid());
}

class Sync : public EngineFixture {
 protected:
  // The log is opened once for the whole suite, so its file grows from test to test. The level
  // must let info through, since the arming record is logged at INFO.
  static void SetUpTestSuite() { ASSERT_TRUE(log::init(log_path(), log::parse_filter("info", nullptr)).has_value()); }
  static void TearDownTestSuite() { ::unlink(log_path().c_str()); }

  // Remembers the file's length, so that a test does not match records left by an earlier one.
  Sync() { log_start = log_text().size(); }

  // Log lines written since the test began.
  std::string new_log() const { return log_text().substr(log_start); }
  // Reads the whole file afresh on every call, so a record is seen only if it has reached the file
  // by the time the command returns.
  static std::string log_text() {
    std::ifstream f(log_path());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Master playing at `position` over `beats`; slave loaded with its own grid.
  void decks_with(std::vector<uint64_t> master_beats,
                  float master_bpm,
                  uint64_t position,
                  std::vector<uint64_t> slave_beats,
                  float slave_bpm) {
    loaded_track(MASTER, 100000);
    loaded_track(SLAVE, 100000);
    cmd(cmd::SetBeats{MASTER, state(MASTER).generation, std::move(master_beats), master_bpm});
    // With no beats and a BPM of 0 nothing is sent, which leaves the slave without a grid. Beats
    // with a BPM of 0 are still sent, as a separate case.
    if (!slave_beats.empty() || slave_bpm != 0.0f)
      cmd(cmd::SetBeats{SLAVE, state(SLAVE).generation, std::move(slave_beats), slave_bpm});
    cmd(cmd::Play{MASTER});
    // Stored after the commands and straight into the shared value. No test here renders the
    // master, so it stays put until a test moves it.
    par(MASTER).position.store(position);
    drain();
  }

  void sync_play(uint32_t bars_ahead = 1, uint32_t bass_kill_bars = 4) {
    cmd(cmd::SyncPlay{SLAVE, MASTER, bars_ahead, bass_kill_bars});
  }

  // Takes the queued statuses and expects exactly one, so call it before any other drain. An empty
  // `warning` means nothing at all may have been logged since the test began, setup included.
  void expect_immediate_play_with(const std::string& warning) {
    EXPECT_TRUE(state(SLAVE).playing);
    EXPECT_FALSE(state(SLAVE).sync.has_value());
    const auto st = drain();
    ASSERT_EQ(st.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<status::SyncStarted>(st[0]));
    EXPECT_TRUE(std::get<status::SyncStarted>(st[0]).immediate) << "the screen is told it was not synchronised";
    const std::string text = new_log();
    if (warning.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("WARN tavrin::audio: " + warning), std::string::npos) << text;
    }
  }

  // Byte offset into the log file; a test may move it forward to ignore its own earlier records.
  size_t log_start = 0;
};

std::vector<uint64_t> every(uint64_t step, size_t count) {
  std::vector<uint64_t> v;
  for (size_t i = 0; i < count; ++i)
    v.push_back(i * step);
  return v;
}

TEST(BarTarget, FindsTheBarLineAtOrAfterThePosition) {
  struct Case {
    uint64_t position;
    uint32_t bars_ahead;
    size_t beats;
    std::optional<uint64_t> target;
  };
  // Beats are 500 frames apart and every fourth one, from index 0, is a bar line: frames 0, 2000,
  // 4000. From position 1000, two bars ahead gives index 4 + 4 = 8, frame 4000, which needs at
  // least 9 beats. The huge bar count must give no target rather than wrap round to a valid index.
  const Case cases[] = {
      {1000, 1, 6, 2000},           // i = 2, bar line index 4
      {2000, 1, 6, 2000},           // exactly on a bar line
      {0, 1, 6, 0},                 // on the first beat
      {2001, 1, 6, std::nullopt},   // the next bar line (index 8) is past the end
      {4500, 1, 10, std::nullopt},  // on beat 9, past the last bar line
      {1000, 2, 12, 4000},          // one bar further
      {1000, 0, 6, 2000},           // 0 bars ahead counts as 1
      {5001, 1, 10, std::nullopt},  // past the last beat
      {1000, 4000000000u, 12, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_bar_target(every(500, c.beats), c.position, c.bars_ahead), c.target)
        << "position " << c.position << " bars " << c.bars_ahead;
  EXPECT_EQ(find_bar_target({}, 0, 1), std::nullopt);
}

TEST(BassKill, LengthInOutputFrames) {
  // 4 bars are 16 beats; at 128 BPM that is 7.5 s, and 7.5 * 44100 = 330750.
  EXPECT_EQ(bass_kill_length(4, 128.0f), 330750u);
  EXPECT_EQ(bass_kill_length(0, 128.0f), 0u);
  EXPECT_EQ(bass_kill_length(1, 120.0f), 88200u);
  EXPECT_EQ(bass_kill_length(4, 0.0f), UINT64_MAX);  // saturates
}

TEST_F(Sync, ArmsOnTheNextBarLineWithTempoMatchAndBassCut) {
  decks_with(every(500, 6), 128.0f, 1000, {300, 800, 1300}, 120.0f);
  sync_play();
  const DeckState& s = state(SLAVE);
  ASSERT_TRUE(s.sync.has_value());
  // Master frame 2000 is the bar line after 1000, 300 is the slave's first beat, and the cut is 4
  // bars at 128 BPM.
  EXPECT_EQ(*s.sync, (SyncArm{index_of(MASTER), 2000, 300, 330750, 1.0f, 0}));
  EXPECT_FALSE(s.playing);
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 128.0f / 120.0f);
  const auto st = drain();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<status::SyncArmed>(st[0]));
  EXPECT_NE(new_log().find("INFO tavrin::audio: SyncPlay armed: deck Z → master A at frame 2000 (tempo 1.067, "
                           "bass-kill 330750 frames)"),
            std::string::npos)
      << new_log();

  // Fires when the master's published position reaches the bar line.
  par(MASTER).position.store(2000);
  render(SLAVE, 512);
  EXPECT_TRUE(state(SLAVE).playing);
  EXPECT_EQ(par(SLAVE).bass_kill_total.load(), 330750u);
}

TEST_F(Sync, ArmingStopsAPlayingSlaveAndReplacesAnOlderArm) {
  decks_with(every(500, 20), 120.0f, 0, {0}, 120.0f);
  cmd(cmd::Play{SLAVE});
  sync_play(3, 0);
  EXPECT_FALSE(state(SLAVE).playing);
  ASSERT_TRUE(state(SLAVE).sync.has_value());
  // Frame 0 is itself a bar line and counts as the first, so the third is beat 8, at frame 4000.
  EXPECT_EQ(state(SLAVE).sync->master_frame, 4000u);
  EXPECT_EQ(state(SLAVE).sync->bass_kill_frames, 0u);
  sync_play(1, 0);
  EXPECT_EQ(state(SLAVE).sync->master_frame, 0u);
}

TEST_F(Sync, TempoMatchUsesTheMastersTempoAndIsClamped) {
  struct Case {
    float slave_bpm;
    float tempo;
  };
  // The master effectively runs at 120 * 1.1 = 132 BPM. 132 / 66 is exactly 2.0, 132 / 60 = 2.2 is
  // cut to 2.0, and 132 / 300 = 0.44 is raised to 0.5.
  for (const Case c : {Case{66.0f, 2.0f}, Case{60.0f, 2.0f}, Case{132.0f, 1.0f}, Case{300.0f, 0.5f}}) {
    decks_with(every(500, 8), 120.0f, 0, {0}, c.slave_bpm);
    par(MASTER).tempo.store(1.1f);
    sync_play();
    EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), c.tempo) << "slave bpm " << c.slave_bpm;
    ASSERT_TRUE(state(SLAVE).sync.has_value());
    // 4 bars at an effective 132 BPM.
    EXPECT_EQ(state(SLAVE).sync->bass_kill_frames, bass_kill_length(4, 120.0f * 1.1f));
  }
}

// Unlike a fallback, a refusal leaves the deck stopped, its tempo untouched and no status queued.
TEST_F(Sync, RefusedWhenDeckAndMasterAreTheSame) {
  decks_with(every(500, 8), 120.0f, 0, {0}, 120.0f);
  cmd(cmd::SyncPlay{SLAVE, SLAVE, 1, 4});
  EXPECT_FALSE(state(SLAVE).playing);
  EXPECT_FALSE(state(SLAVE).sync.has_value());
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 1.0f);
  EXPECT_TRUE(drain().empty());
  EXPECT_NE(new_log().find("WARN tavrin::audio: SyncPlay refused: deck and master are both Z"), std::string::npos);
}

TEST_F(Sync, PastTheLastBarLineFallsBackToImmediatePlay) {
  decks_with(every(500, 10), 120.0f, 4500, {0}, 120.0f);
  sync_play();
  expect_immediate_play_with(
      "SyncPlay deck Z: master A has no beat grid (or no more bars). Falling back to immediate Play.");
  // The fallback must not leave a matched tempo behind.
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 1.0f);
}

TEST_F(Sync, MasterWithoutBpmFallsBack) {
  decks_with(every(500, 10), 0.0f, 0, {0}, 120.0f);
  sync_play();
  expect_immediate_play_with("SyncPlay deck Z: master has no BPM; immediate Play.");
}

TEST_F(Sync, SlaveWithoutBeatsFallsBack) {
  decks_with(every(500, 10), 120.0f, 0, {}, 0.0f);
  sync_play();
  expect_immediate_play_with("SyncPlay deck Z: slave has no beat grid yet; immediate Play.");
}

TEST_F(Sync, SlaveWithoutBpmStartsSilently) {
  // The slave has a first beat but no BPM to match, and this fallback logs no warning.
  decks_with(every(500, 10), 120.0f, 0, {0, 500}, 0.0f);
  sync_play();
  expect_immediate_play_with("");
}

// A bar line does lie ahead, at frame 2000, yet a paused master gives the same warning as a
// missing grid.
TEST_F(Sync, AMasterThatIsNotPlayingNeverReachesABarLine) {
  decks_with(every(500, 20), 120.0f, 1000, {0}, 120.0f);
  cmd(cmd::Pause{MASTER});
  drain();
  sync_play();
  expect_immediate_play_with(
      "SyncPlay deck Z: master A has no beat grid (or no more bars). Falling back to immediate Play.");
}

TEST_F(Sync, AnArmedSlaveStartsAtOnceWhenItsMasterStopsMoving) {
  struct Case {
    const char* name;
    AudioCmd master_cmd;
  };
  const Case cases[] = {
      {"pause", cmd::Pause{MASTER}}, {"stop", cmd::Stop{MASTER}}, {"load", cmd::Load{MASTER, "/music/next.flac"}}};
  for (const Case& c : cases) {
    decks_with(every(500, 20), 120.0f, 1000, {300, 800}, 120.0f);
    sync_play();
    ASSERT_TRUE(state(SLAVE).sync.has_value());
    drain();
    // Skips the arming record and the previous case's warning, which would otherwise satisfy the
    // search below.
    log_start = log_text().size();
    cmd(c.master_cmd);
    // No buffer is rendered in between: the master's command itself starts the slave.
    EXPECT_TRUE(state(SLAVE).playing) << c.name;
    EXPECT_FALSE(state(SLAVE).sync.has_value()) << c.name;
    EXPECT_EQ(count<status::SyncStarted>(drain()), 1u) << c.name;
    EXPECT_NE(new_log().find("WARN tavrin::audio: SyncPlay deck Z: master A stopped before the bar line"),
              std::string::npos)
        << c.name << ": " << new_log();
    // It starts from its first beat, primed there at arming.
    EXPECT_EQ(state(SLAVE).heard_position(), 300u) << c.name;
    cmd(cmd::Stop{SLAVE});
  }
}

TEST_F(Sync, StopOnAnArmedSlaveRestoresItsTempo) {
  decks_with(every(500, 20), 128.0f, 1000, {300, 800}, 120.0f);
  par(SLAVE).tempo.store(0.9f);
  sync_play();
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 128.0f / 120.0f);
  sync_play();  // re-arming keeps the tempo from before the first arm
  cmd(cmd::Stop{SLAVE});
  EXPECT_FALSE(state(SLAVE).sync.has_value());
  // Had the second arm saved the tempo it found, this would be 1.067 instead of 0.9.
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 0.9f);
  // A start that went through keeps the matched tempo.
  sync_play();
  par(MASTER).position.store(2000);
  render(SLAVE, 512);
  ASSERT_TRUE(state(SLAVE).playing);
  cmd(cmd::Stop{SLAVE});
  EXPECT_FLOAT_EQ(par(SLAVE).tempo.load(), 128.0f / 120.0f);
}

TEST_F(Sync, FallbackOnAnEmptySlaveLeavesAPendingPlay) {
  loaded_track(MASTER, 1000);
  // Loaded with no frames appended, so there is nothing to play yet and the start is kept as
  // pending.
  load(SLAVE);
  drain();
  sync_play();  // master has no beats
  EXPECT_TRUE(state(SLAVE).pending_play);
  EXPECT_FALSE(state(SLAVE).playing);
  EXPECT_EQ(count<status::SyncStarted>(drain()), 1u);
}

}  // namespace
}  // namespace tavrin::test
