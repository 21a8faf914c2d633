#pragma once
// Shared set-up for the engine tests: four real decks (with their real DSP
// chains), their DeckParams, a status channel and a command context, driven
// without a sound server.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/command.h"
#include "audio/render.h"

namespace tavrin::test {

inline std::vector<float> tone(uint64_t frames, float hz = 440.0f, float amplitude = 0.5f, uint64_t first = 0) {
  std::vector<float> v(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const float x =
        amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(first + i) / 44100.0f);
    v[2 * i] = x;
    v[2 * i + 1] = x;
  }
  return v;
}

struct Loader {
  static inline int starts = 0;
  static inline uint64_t last_generation = 0;
  static inline CancelFlag last_cancel;
  static bool start(Sender<AudioStatus>, std::string, uint64_t generation, DeckId, CancelFlag cancel) {
    ++starts;
    last_generation = generation;
    last_cancel = std::move(cancel);
    return true;
  }
};

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      params[i] = std::make_shared<DeckParams>();
      // Building a chain pre-warms its stretcher, which takes a while: the
      // tests of one program share four chains.
      if (!dsp_pool()[i]) {
        dsp_pool()[i] = std::make_unique<DeckDsp>();
        spare_pool()[i] = dsp_pool()[i]->make_spare_stretcher();
      }
      decks[i] = std::make_shared<SharedDeck>(deck_at(i), params[i], std::move(dsp_pool()[i]));
      decks[i]->state.spare = std::move(spare_pool()[i]);
    }
    auto [tx, rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
    status_rx = std::move(rx);
    ctx = CommandContext{decks, params, std::move(tx), &Loader::start};
    render_tx = ctx.status_tx;
    // After the decks exist: their last level report is stamped at creation.
    clock = Clock::now() + std::chrono::seconds(1);
  }

  ~EngineFixture() override {
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      dsp_pool()[i] = std::move(decks[i]->state.dsp);
      spare_pool()[i] = std::move(decks[i]->state.spare);
    }
  }

  static std::array<std::unique_ptr<dsp::StretchBridge>, DECK_COUNT>& spare_pool() {
    static std::array<std::unique_ptr<dsp::StretchBridge>, DECK_COUNT> pool;
    return pool;
  }
  static std::array<std::unique_ptr<DeckDsp>, DECK_COUNT>& dsp_pool() {
    static std::array<std::unique_ptr<DeckDsp>, DECK_COUNT> pool;
    return pool;
  }

  void cmd(AudioCmd c) { handle_cmd(ctx, std::move(c)); }

  // Starts a load on `deck` and returns its generation.
  uint64_t load(DeckId deck) {
    cmd(cmd::Load{deck, "/music/track.flac"});
    return Loader::last_generation;
  }
  void append(DeckId deck, uint64_t generation, std::vector<float> samples, uint32_t rate = 44100) {
    cmd(cmd::AppendSamples{deck, generation, std::move(samples), rate});
  }
  // A fully loaded tone of `frames` frames.
  void loaded_track(DeckId deck, uint64_t frames) {
    const uint64_t g = load(deck);
    append(deck, g, tone(frames));
    cmd(cmd::LoadFinished{deck, g});
  }

  DeckState& state(DeckId d) { return decks[index_of(d)]->state; }
  DeckParams& par(DeckId d) { return *params[index_of(d)]; }

  // Renders one buffer of `deck`; `ms` moves the clock given to the render.
  std::vector<float> render(DeckId deck, uint32_t n, double ms_later = 0.0, RenderClock graph = {}) {
    std::vector<float> out(2 * static_cast<size_t>(n), 123.0f);
    clock += std::chrono::nanoseconds(static_cast<int64_t>(ms_later * 1e6));
    last_report = render_deck(*decks[index_of(deck)], params, render_tx, out.data(), n, clock, graph);
    return out;
  }

  std::vector<AudioStatus> drain() {
    std::vector<AudioStatus> out;
    while (auto s = status_rx.try_recv())
      out.push_back(std::move(*s));
    return out;
  }

  template <class T>
  static size_t count(const std::vector<AudioStatus>& v) {
    size_t n = 0;
    for (const auto& s : v)
      n += std::holds_alternative<T>(s) ? 1 : 0;
    return n;
  }

  static bool silent(const std::vector<float>& v) {
    for (float x : v)
      if (x != 0.0f)
        return false;
    return true;
  }

  DeckParamsList params;
  DeckList decks;
  Receiver<AudioStatus> status_rx;
  CommandContext ctx;
  Sender<AudioStatus> render_tx;
  Clock::time_point clock;
  RenderReport last_report;
};

}  // namespace tavrin::test
