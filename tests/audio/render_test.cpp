// The render callback driven without a server: statuses, position, end of
// track, level meter pacing and the armed synchronised start.
#include "engine_fixture.h"

namespace tavrin::test {
namespace {

using R = EngineFixture;
constexpr DeckId D = DeckId::A;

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
    cmd(cmd::Play{D});
    par(D).tempo.store(c.tempo);
    for (uint64_t i = 1; i <= 4; ++i) {
      render(D, c.n);
      EXPECT_EQ(state(D).position, i * c.per_buffer) << "tempo " << c.tempo;
    }
    drain();
    render(D, c.n);
    const auto st = drain();
    ASSERT_FALSE(st.empty());
    ASSERT_TRUE(std::holds_alternative<status::Position>(st.back()));
    EXPECT_EQ(std::get<status::Position>(st.back()).frames, 5 * c.per_buffer);
  }
}

TEST_F(R, BuffersLargerThanOneDspBlockAreRenderedWhole) {
  loaded_track(D, 100000);
  cmd(cmd::Play{D});
  const uint32_t n = DeckDsp::MAX_BLOCK_FRAMES * 2 + 100;
  std::vector<float> out;
  for (int i = 0; i < 2; ++i)
    out = render(D, n);
  EXPECT_EQ(state(D).position, 2u * n);
  // Every frame was written (the buffer starts out filled with 123).
  for (float x : out)
    ASSERT_LT(std::fabs(x), 2.0f);
  EXPECT_FALSE(silent(out));
}

TEST_F(R, EndedOnceAtTheEndOfALoadedTrack) {
  loaded_track(D, 3000);
  cmd(cmd::Play{D});
  drain();
  render(D, 1024);
  render(D, 1024);
  render(D, 1024);  // reads the last 952 frames, zeros after them
  EXPECT_EQ(state(D).position, 3000u);
  EXPECT_TRUE(state(D).playing);
  EXPECT_EQ(count<status::Ended>(drain()), 0u);

  EXPECT_TRUE(silent(render(D, 1024)));
  EXPECT_FALSE(state(D).playing);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(silent(render(D, 1024)));
  const auto st = drain();
  EXPECT_EQ(count<status::Ended>(st), 1u);
  EXPECT_EQ(count<status::Position>(st), 4u);
  EXPECT_EQ(state(D).position, 3000u);

  cmd(cmd::Play{D});  // Play without moving: ends again at once
  render(D, 1024);
  EXPECT_EQ(count<status::Ended>(drain()), 1u);
}

TEST_F(R, WhileLoadingTheDeckWaitsAtTheEndAndGoesOn) {
  const uint64_t g = load(D);
  append(D, g, tone(2048));
  cmd(cmd::Play{D});
  render(D, 1024);
  render(D, 1024);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(silent(render(D, 1024)));
  EXPECT_TRUE(state(D).playing);
  EXPECT_EQ(state(D).position, 2048u);
  EXPECT_EQ(count<status::Ended>(drain()), 0u);

  append(D, g, tone(4096, 440.0f, 0.5f, 2048));
  render(D, 1024);
  EXPECT_EQ(state(D).position, 3072u);
  cmd(cmd::LoadFinished{D, g});
  for (int i = 0; i < 4; ++i)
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
  EXPECT_TRUE(std::holds_alternative<status::SyncStarted>(st[0]));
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

TEST_F(R, FullStatusChannelDropsStatusesButNotAudio) {
  loaded_track(D, 200000);
  cmd(cmd::Play{D});
  for (int i = 0; i < 1100; ++i)
    render(D, 64, 20.0);  // nobody reads
  EXPECT_EQ(state(D).position, 1100u * 64u);
  EXPECT_EQ(drain().size(), STATUS_CHANNEL_CAPACITY);
}

TEST_F(R, ATrackAt48kPlaysAtItsTrueSpeed) {
  const uint64_t g = load(D);
  append(D, g, tone(100000), 48000);
  cmd(cmd::Play{D});
  for (int i = 0; i < 441; ++i)
    render(D, 100);  // one second of output
  EXPECT_NEAR(static_cast<double>(state(D).position), 48000.0, 1.0);
}

}  // namespace
}  // namespace tavrin::test
