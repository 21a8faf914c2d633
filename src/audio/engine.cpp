#include "audio/engine.h"

#include <pthread.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace tavrin {
namespace {

void engine_thread(Receiver<AudioCmd> cmd_rx, Sender<AudioStatus> status_tx,
                   std::array<DeckParamsHandle, DECK_COUNT> params) {
  (void)status_tx;
  (void)params;
  // No sound server yet: take commands and drop them.
  while (cmd_rx.recv()) {
  }
}

}  // namespace

Result<AudioEngine> AudioEngine::create() {
  auto [cmd_tx, cmd_rx] = make_channel<AudioCmd>(CMD_CHANNEL_CAPACITY);
  auto [status_tx, status_rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  std::array<DeckParamsHandle, DECK_COUNT> params;
  for (auto& p : params) p = std::make_shared<DeckParams>();
  try {
    std::thread t([rx = std::move(cmd_rx), tx = std::move(status_tx), params]() mutable {
      pthread_setname_np(pthread_self(), "audio-engine");
      engine_thread(std::move(rx), std::move(tx), params);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("cannot start thread audio-engine: {}", e.code().message()));
  }
  return AudioEngine{std::move(cmd_tx), std::move(status_rx), params};
}

}  // namespace tavrin
