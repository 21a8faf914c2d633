// The command thread's handling of AudioCmd on real decks.
#include <chrono>
#include <thread>

#include "engine_fixture.h"

namespace tavrin::test {
namespace {

using DeckCommands = EngineFixture;
constexpr DeckId D = DeckId::A;

TEST_F(DeckCommands, PlayBeforeAnyChunkWaitsAndTheFirstChunkStartsFromZero) {
  const uint64_t g = load(D);
  cmd(cmd::Play{D});
  EXPECT_FALSE(state(D).playing);
  EXPECT_TRUE(state(D).pending_play);
  EXPECT_TRUE(silent(render(D, 512)));

  append(D, g, tone(20000));
  EXPECT_TRUE(state(D).playing);
  EXPECT_FALSE(state(D).pending_play);
  EXPECT_EQ(state(D).heard_position(), 0u);
  // The first chunk primed the start: the very first buffer carries the
  // track from its first frame, with no stretcher latency ahead of it.
  const auto out = render(D, 512);
  float peak = 0.0f;
  for (size_t i = 0; i < 2 * 64; ++i)
    peak = std::max(peak, std::fabs(out[i]));
  EXPECT_GT(peak, 0.2f);
  EXPECT_EQ(state(D).heard_position(), 512u);
}

TEST_F(DeckCommands, PauseDuringLoadingClearsThePendingPlay) {
  const uint64_t g = load(D);
  cmd(cmd::Play{D});
  cmd(cmd::Pause{D});
  append(D, g, tone(4096));
  EXPECT_FALSE(state(D).playing);
  EXPECT_FALSE(state(D).pending_play);
}

TEST_F(DeckCommands, ChunksCompletionAndGridOfASupersededLoadAreDropped) {
  const uint64_t first = load(D);
  const CancelFlag first_cancel = Loader::last_cancel;
  append(D, first, tone(1000));
  cmd(cmd::SetBeats{D, first, {0, 500}, 120.0f});
  const uint64_t second = load(D);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(state(D).samples.frames(), 0u);
  ASSERT_TRUE(first_cancel && Loader::last_cancel);
  EXPECT_TRUE(first_cancel->load()) << "the superseded loader is told to stop";
  EXPECT_FALSE(Loader::last_cancel->load());

  append(D, first, tone(5000));  // the old loader is still running
  cmd(cmd::LoadFinished{D, first});
  cmd(cmd::SetBeats{D, first, {0, 100, 200}, 90.0f});
  EXPECT_EQ(state(D).samples.frames(), 0u);
  EXPECT_FALSE(state(D).load_finished);
  // The new load cleared the grid; the old load's late grid must not fill it.
  EXPECT_EQ(state(D).bpm, 0.0f) << "an old load's grid never lands on the new track";
  EXPECT_TRUE(state(D).beats.empty());

  append(D, second, tone(300));
  cmd(cmd::LoadFinished{D, second});
  EXPECT_EQ(state(D).samples.frames(), 300u);
  EXPECT_TRUE(state(D).load_finished);
}

TEST_F(DeckCommands, LoadStopsPlaybackRewindsAndClearsTheBeatGrid) {
  loaded_track(D, 10000);
  cmd(cmd::SetBeats{D, state(D).generation, {0, 500, 1000}, 120.0f});
  cmd(cmd::Play{D});
  cmd(cmd::Seek{D, 0.5f});
  cmd(cmd::SetCue{D});
  const int starts = Loader::starts;
  load(D);
  EXPECT_EQ(Loader::starts, starts + 1);
  const DeckState& s = state(D);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.load_finished);
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(s.cue, 0u);
  // The old track's grid goes at once: a SyncPlay before the new grid
  // arrives (or when none does) must not match a grid of another track.
  EXPECT_TRUE(s.beats.empty());
  EXPECT_EQ(s.bpm, 0.0f);
  EXPECT_TRUE(silent(render(D, 256)));  // the next buffer is silent
}

TEST_F(DeckCommands, SeekClampsAndMeasuresAgainstTheLoadedFrames) {
  struct Case {
    float fraction;
    uint64_t position;
  };
  const Case cases[] = {{0.0f, 0}, {0.5f, 5000}, {1.0f, 10000}, {2.0f, 10000}, {-1.0f, 0}, {NAN, 0}, {0.25f, 2500}};
  loaded_track(D, 10000);
  for (const Case& c : cases) {
    cmd(cmd::Seek{D, c.fraction});
    EXPECT_EQ(state(D).heard_position(), c.position) << "fraction " << c.fraction;
  }
  load(D);  // empty deck: seeking stays at 0
  cmd(cmd::Seek{D, 0.7f});
  EXPECT_EQ(state(D).heard_position(), 0u);
}

TEST_F(DeckCommands, CueStopAndGotoCue) {
  loaded_track(D, 10000);
  cmd(cmd::GotoCue{D});  // no cue set: frame 0
  EXPECT_EQ(state(D).heard_position(), 0u);
  cmd(cmd::Seek{D, 0.3f});
  cmd(cmd::SetCue{D});
  cmd(cmd::Seek{D, 0.9f});
  cmd(cmd::Play{D});
  cmd(cmd::Stop{D});
  EXPECT_FALSE(state(D).playing);
  EXPECT_EQ(state(D).heard_position(), 0u);
  cmd(cmd::GotoCue{D});
  EXPECT_EQ(state(D).heard_position(), 3000u);
}

TEST_F(DeckCommands, StopCancelsAnArmedStart) {
  loaded_track(D, 10000);
  state(D).sync = SyncArm{1, 100, 0, 0};
  cmd(cmd::Stop{D});
  EXPECT_FALSE(state(D).sync.has_value());
  par(DeckId::Z).position.store(500);
  render(D, 256);
  EXPECT_FALSE(state(D).playing);
}

TEST_F(DeckCommands, OnlyACurrentChunkSetsTheTrackRate) {
  EXPECT_EQ(state(D).sample_rate, 44100u);
  const uint64_t old = load(D);
  const uint64_t g = load(D);
  append(D, old, tone(100), 96000);
  EXPECT_EQ(state(D).sample_rate, 44100u);
  append(D, g, tone(100), 48000);
  EXPECT_EQ(state(D).sample_rate, 48000u);
}

TEST_F(DeckCommands, FailedLoaderStartIsReportedOnTheDeck) {
  ctx.start_loader = [](Sender<AudioStatus>, std::string, uint64_t, DeckId, CancelFlag) { return false; };
  load(D);
  const auto st = drain();
  ASSERT_EQ(st.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<status::LoadError>(st[0]));
  EXPECT_EQ(std::get<status::LoadError>(st[0]).deck, D);
  EXPECT_FALSE(state(D).load_finished);
}

// The engine's decks start with one stretcher each (so the streams need not
// wait for two); the stand-bys follow from a helper once the command thread
// starts (RenewStretcher brings one back after use: see the render tests).
TEST(StandByStretchers, ArriveOnAHelperOnceTheCommandThreadStarts) {
  DeckParamsList params;
  for (auto& p : params)
    p = std::make_shared<DeckParams>();
  const DeckList decks = make_decks(params);
  for (const auto& d : decks) {
    EXPECT_TRUE(d->state.dsp->wants_spare_stretcher());
    EXPECT_FALSE(d->state.dsp->stretcher_service_due()) << "waiting for a first stand-by is no fault to report";
  }
  auto [cmd_tx, cmd_rx] = make_channel<AudioCmd>(CMD_CHANNEL_CAPACITY);
  auto [status_tx, status_rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  ASSERT_TRUE(start_command_thread(std::move(cmd_rx), CommandContext{decks, params, status_tx, nullptr}));
  auto all_ready = [&] {
    for (const auto& d : decks) {
      std::lock_guard lock(d->mu);
      if (d->state.dsp->wants_spare_stretcher())
        return false;
    }
    return true;
  };
  for (int i = 0; i < 600 && !all_ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(all_ready());
  cmd_tx.reset();  // ends the command thread
}

// The store keeps chunks as they came; reads cross chunk boundaries and the
// index table grows past its initial room.
TEST(SampleStore, ReadsAcrossChunksAndGrowsItsTable) {
  SampleStore store;
  const size_t chunks = SampleStore::INITIAL_TABLE_CAPACITY + 5;
  for (size_t c = 0; c < chunks; ++c) {
    std::vector<float> v(2 * 3);
    for (size_t i = 0; i < 3; ++i) {
      v[2 * i] = static_cast<float>(3 * c + i);
      v[2 * i + 1] = -static_cast<float>(3 * c + i);
    }
    auto st = store.stage(std::move(v));
    store.publish(st);
  }
  auto odd = store.stage(std::vector<float>{1.0f});  // half a frame: nothing
  store.publish(odd);
  ASSERT_EQ(store.frames(), 3 * chunks);

  for (uint64_t from : {uint64_t{0}, uint64_t{2}, uint64_t{3070}, uint64_t{3 * chunks - 4}}) {
    float l[8], r[8];
    const uint64_t got = store.read(from, 8, l, r);
    ASSERT_EQ(got, std::min<uint64_t>(8, 3 * chunks - from));
    for (uint64_t i = 0; i < got; ++i) {
      EXPECT_EQ(l[i], static_cast<float>(from + i));
      EXPECT_EQ(r[i], -static_cast<float>(from + i));
    }
  }
  store.clear();
  store.release_cleared();
  EXPECT_TRUE(store.empty());
  float l[1], r[1];
  EXPECT_EQ(store.read(0, 1, l, r), 0u);
}

// A second grid for the same track (the whole-track fit after the first
// minute's) replaces the first one on the deck.
TEST_F(DeckCommands, ANewerGridReplacesTheDecksGrid) {
  loaded_track(D, 100000);
  cmd(cmd::SetBeats{D, state(D).generation, {100, 22150, 44200}, 119.9f});
  cmd(cmd::SetBeats{D, state(D).generation, {120, 22170, 44220, 66270}, 120.0f});
  EXPECT_EQ(state(D).beats, (std::vector<uint64_t>{120, 22170, 44220, 66270}));
  EXPECT_EQ(state(D).bpm, 120.0f);
}

}  // namespace
}  // namespace tavrin::test
