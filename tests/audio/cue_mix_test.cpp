// Headphone pre-listen without a server: real decks render into their taps,
// the cue mix sums the pre-listened ones before their faders, whatever the
// order of the callbacks in a cycle.
#include <random>

#include "audio/cue_mix.h"
#include "engine_fixture.h"

namespace tavrin::test {
namespace {

constexpr uint32_t N = 512;

class CueMixTest : public EngineFixture {
 protected:
  CueTapList taps() {
    CueTapList t{};
    for (size_t i = 0; i < DECK_COUNT; ++i)
      t[i] = &decks[i]->cue_tap;
    return t;
  }
  void playing_tone(DeckId d, float hz, float amplitude, float fader, bool pfl) {
    const uint64_t g = load(d);
    append(d, g, tone(441000, hz, amplitude));
    cmd(cmd::LoadFinished{d, g});
    par(d).volume.store(fader);
    par(d).pfl.store(pfl);
    cmd(cmd::Play{d});
  }
  std::vector<float> cue_buffer(CueMix& mix) {
    std::vector<float> out(2 * N, 99.0f);
    mix.render(out.data(), N, clock);
    return out;
  }
};

void append_to(std::vector<float>& all, const std::vector<float>& part) {
  all.insert(all.end(), part.begin(), part.end());
}

// The lag (in frames) at which `cue` matches `source` times `gain` exactly
// from frame `from` on, if there is one.
std::optional<size_t> lag_of(const std::vector<float>& cue, const std::vector<float>& source, float gain, size_t from) {
  for (size_t lag = 0; lag <= 4 * N; ++lag) {
    bool same = true;
    for (size_t i = 2 * from; i < cue.size() && same; ++i)
      same = i >= 2 * lag && std::fabs(cue[i] - gain * source[i - 2 * lag]) < 1e-6f;
    if (same)
      return lag;
  }
  return std::nullopt;
}

// Amplitude of the `hz` component of the left channel.
double amplitude_at(const std::vector<float>& v, double hz) {
  double re = 0, im = 0;
  const size_t frames = v.size() / 2;
  for (size_t i = 0; i < frames; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 44100.0;
    re += v[2 * i] * std::cos(w);
    im += v[2 * i] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(frames);
}

// Deck A is pre-listened with its fader at one half, so its sound before the
// fader is exactly twice what it sends out; deck Z, loud and not
// pre-listened, must not be heard. Whatever order the decks and the cue
// stream run in (and when it changes from cycle to cycle), the cue carries
// A's sound without a gap, a repeat or a change of lag.
TEST_F(CueMixTest, CarriesThePreFaderSoundInAnyCallbackOrder) {
  enum class Order { DecksFirst, CueFirst, Alternating, Random };
  for (Order order : {Order::DecksFirst, Order::CueFirst, Order::Alternating, Order::Random}) {
    playing_tone(DeckId::A, 440.0f, 0.5f, 0.5f, true);
    par(DeckId::A).reverb.store(0.3f);  // the reverb is before the fader too
    playing_tone(DeckId::Z, 1000.0f, 0.8f, 1.0f, false);
    CueMix mix(params, taps());
    std::mt19937 random(7);
    std::vector<float> main_a, cue;
    for (int cycle = 0; cycle < 60; ++cycle) {
      bool cue_first = order == Order::CueFirst;
      if (order == Order::Alternating)
        cue_first = cycle % 2 == 1;
      if (order == Order::Random)
        cue_first = random() % 2 == 1;
      if (cue_first)
        append_to(cue, cue_buffer(mix));
      append_to(main_a, render(DeckId::A, N, 11.6));
      render(DeckId::Z, N);
      if (!cue_first)
        append_to(cue, cue_buffer(mix));
    }
    const auto lag = lag_of(cue, main_a, 2.0f, 4 * N);
    ASSERT_TRUE(lag) << "order " << int(order) << ": the cue is not deck A before its fader";
    EXPECT_LE(*lag, 3 * N) << "order " << int(order);
    drain();
    cmd(cmd::Stop{DeckId::A});
    cmd(cmd::Stop{DeckId::Z});
  }
}

// Two pre-listened decks add up, one of them with its fader down; a deck
// without pre-listen is left out.
TEST_F(CueMixTest, SumsThePreListenedDecksWithTheirFadersDown) {
  playing_tone(DeckId::A, 440.0f, 0.5f, 0.5f, true);
  playing_tone(DeckId::S, 660.0f, 0.3f, 0.0f, true);
  playing_tone(DeckId::X, 1000.0f, 0.4f, 1.0f, false);
  CueMix mix(params, taps());
  std::vector<float> main_a, main_s, cue;
  for (int cycle = 0; cycle < 80; ++cycle) {
    append_to(main_a, render(DeckId::A, N, 11.6));
    append_to(main_s, render(DeckId::S, N));
    render(DeckId::X, N);
    append_to(cue, cue_buffer(mix));
  }
  EXPECT_TRUE(silent(main_s)) << "a fader at 0 sends nothing out";
  // The cue less deck A's part (at the one lag that fits: a whole number of
  // buffers) is deck S alone.
  std::optional<size_t> lag;
  for (size_t l = 0; l <= 3 * N && !lag; l += N) {
    std::vector<float> rest(cue.begin() + 2 * 20 * N, cue.end());
    for (size_t i = 0; i < rest.size(); ++i)
      rest[i] -= 2.0f * main_a[2 * 20 * N + i - 2 * l];
    if (amplitude_at(rest, 440.0) < 0.01)  // a wrong lag leaves about 0.3
      lag = l;
    if (lag) {
      EXPECT_NEAR(amplitude_at(rest, 660.0), 0.3, 0.03) << "deck S at full level despite its fader";
      EXPECT_LT(amplitude_at(rest, 1000.0), 1e-3) << "deck X is not pre-listened";
    }
  }
  EXPECT_TRUE(lag) << "deck A's part not found in the cue";
}

// The decks' clock runs faster than the cue stream's (another sound card):
// every fourth cycle a deck renders twice. The cue mix keeps its lag within
// a few buffers by skipping ahead, and crossfades each skip: the tone goes
// on without a jump.
TEST_F(CueMixTest, CatchesUpWithAFasterDeckClockWithoutAJump) {
  playing_tone(DeckId::A, 440.0f, 0.5f, 1.0f, true);
  CueMix mix(params, taps());
  std::vector<float> cue;
  for (int cycle = 0; cycle < 120; ++cycle) {
    render(DeckId::A, N, 11.6);
    if (cycle % 4 == 0)
      render(DeckId::A, N);
    const auto buffer = cue_buffer(mix);
    if (cycle < 4)
      continue;  // faded in by then
    float peak = 0.0f;
    for (size_t i = 0; i < N; ++i)
      peak = std::max(peak, std::fabs(buffer[2 * i]));
    EXPECT_GT(peak, 0.2f) << "cycle " << cycle << ": a gap";
    append_to(cue, buffer);
  }
  // The steepest step of a 440 Hz tone at 0.5 is 0.031 per frame.
  float steepest = 0.0f;
  for (size_t i = 1; i < cue.size() / 2; ++i)
    steepest = std::max(steepest, std::fabs(cue[2 * i] - cue[2 * i - 2]));
  EXPECT_LT(steepest, 0.05f);
  EXPECT_LE(decks[0]->cue_tap.readable(), 4u * N) << "the lag grew with the faster clock";
}

// Switching pre-listen off fades the deck out within one buffer and leaves
// the cue silent; a cue stream that was not called for a while (not linked)
// starts again from the decks' current sound, not from what waited in the
// ring while it was full.
TEST_F(CueMixTest, FadesOutWhenSwitchedOffAndNeverPlaysOldSound) {
  playing_tone(DeckId::A, 440.0f, 0.5f, 1.0f, true);
  CueMix mix(params, taps());
  for (int cycle = 0; cycle < 10; ++cycle) {
    render(DeckId::A, N, 11.6);
    cue_buffer(mix);
  }
  par(DeckId::A).pfl.store(false);
  render(DeckId::A, N, 11.6);
  const auto last = cue_buffer(mix);
  EXPECT_LT(std::fabs(last[2 * N - 2]), 0.01f) << "faded out by the end of the buffer";
  for (int cycle = 0; cycle < 5; ++cycle) {
    render(DeckId::A, N, 11.6);
    EXPECT_TRUE(silent(cue_buffer(mix)));
  }

  // Pre-listen on, but nobody reads for much longer than the ring holds.
  par(DeckId::A).pfl.store(true);
  std::vector<float> main_a, cue;
  for (int cycle = 0; cycle < 200; ++cycle)
    append_to(main_a, render(DeckId::A, N, 11.6));
  const size_t resumed = main_a.size() / 2;
  for (int cycle = 0; cycle < 20; ++cycle) {
    append_to(main_a, render(DeckId::A, N, 11.6));
    append_to(cue, cue_buffer(mix));
  }
  // The cue's frame k after resuming is deck A's frame resumed + k - lag.
  std::vector<float> since(main_a.begin() + 2 * resumed - 2 * 4 * N, main_a.end());
  std::vector<float> padded(2 * 4 * N, 0.0f);
  append_to(padded, cue);
  const auto lag = lag_of(padded, since, 1.0f, 4 * N + 3 * N);
  ASSERT_TRUE(lag) << "the cue resumed with sound that is not the deck's latest";
  EXPECT_LE(*lag, 2 * N);
}

}  // namespace
}  // namespace tavrin::test
