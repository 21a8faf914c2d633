// The engine with no sound server to reach: it says so through its link,
// keeps trying, and its command thread loads and analyses tracks all the same.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/engine.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineWithoutServer, SaysSoAndStillLoads) {
  char tmpl[] = "/tmp/tavrin-engine-link-test-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Nothing listens here: the engine must not find a server of the machine.
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("PIPEWIRE_REMOTE", (dir / "pipewire-0").c_str(), 1);
  const fs::path track = dir / "tone.wav";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=2' -ac 2 '" +
                         track.string() + "'")
                            .c_str()),
            0);

  auto created = AudioEngine::create();
  ASSERT_TRUE(created) << created.error().chain();
  AudioEngine engine = std::move(*created);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (engine.link->load() == SoundLink::Starting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine.link->load(), SoundLink::NoServer);

  ASSERT_TRUE(engine.cmd_tx.send(cmd::Load{DeckId::S, track.string()}));
  ASSERT_TRUE(engine.cmd_tx.send(cmd::Play{DeckId::S}));
  std::optional<status::TrackInfo> info;
  std::optional<status::LoadFinished> finished;
  bool beats = false;
  int positions = 0;
  while (!(finished && beats) && std::chrono::steady_clock::now() < deadline) {
    while (auto st = engine.status_rx.try_recv()) {
      if (auto* t = std::get_if<status::TrackInfo>(&*st))
        info = *t;
      if (auto* f = std::get_if<status::LoadFinished>(&*st))
        finished = *f;
      beats |= std::holds_alternative<status::BeatsDetected>(*st);
      positions += std::holds_alternative<status::Position>(*st);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "tone.wav");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->total_frames, 88200u);
  EXPECT_TRUE(beats) << "the analysis runs without a server too (and says whether it found a grid)";

  // A retry later the server is still missing; nothing plays, so no position moves.
  std::this_thread::sleep_for(SERVER_RETRY_INTERVAL + 500ms);
  EXPECT_EQ(engine.link->load(), SoundLink::NoServer);
  while (auto st = engine.status_rx.try_recv())
    positions += std::holds_alternative<status::Position>(*st);
  EXPECT_EQ(positions, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
