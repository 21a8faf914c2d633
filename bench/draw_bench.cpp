// Main screen drawing at 200x60: four decks playing five-minute tracks with
// full overviews and beat grids, one frame per 1/60 s over a minute of play.
// Measures draw_base + diff per frame, and the bytes written per second as a
// ratio against redrawing every cell every frame (same frames, same run).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "termkit/termkit.h"
#include "tui.h"

using namespace tavrin;

namespace {

constexpr uint16_t WIDTH = 200, HEIGHT = 60;
constexpr uint32_t RATE = 44100;
constexpr uint64_t TRACK_FRAMES = uint64_t(RATE) * 300;  // five minutes
constexpr int FPS = 60;
constexpr int FRAMES = FPS * 60;  // a minute of play

struct Scene {
  std::array<Deck, DECK_COUNT> decks;
  std::mt19937 rng{42};

  Scene() {
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      Deck& d = decks[i];
      d.id = deck_at(i);
      d.play_state = PlayState::Playing;
      d.name = fmt::format("Artist {} - A fairly long track title number {}.flac", i, i);
      d.artist = fmt::format("Artist {}", i);
      d.album = "Some Album";
      d.total_frames = TRACK_FRAMES;
      d.sample_rate = RATE;
      d.bpm = 120.0f + float(i) * 4.0f;
      d.tempo = i == 1 ? 1.02f : 1.0f;
      d.pitch = i == 2 ? -1.5f : 0.0f;
      d.cutoff = i == 3 ? -0.4f : 0.0f;
      d.reverb = 0.1f * float(i);
      d.peaks.resize(TRACK_FRAMES / 4096 + 1);
      for (auto& p : d.peaks) p = OverviewPoint{level(rng), 0.7f * level(rng), 0.4f * level(rng)};
      const double beat_frames = 60.0 * RATE / *d.bpm;
      for (double f = 1000; f < double(TRACK_FRAMES); f += beat_frames) d.beats.push_back(uint64_t(f));
    }
  }

  // Play positions and levels at frame n (decks started at different points).
  void at_frame(int n) {
    std::uniform_real_distribution<float> vu(0.2f, 0.95f);
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      Deck& d = decks[i];
      d.position = uint64_t(RATE) * 20 * i + uint64_t(n) * RATE / FPS;
      d.vu[0] = vu(rng);
      d.vu[1] = vu(rng);
    }
  }

  void paint(termkit::Buffer& buf) { draw_base(buf, decks, 1, DeckId::A, buf.area()); }
};

// A buffer that matches no cell, so a diff against it writes every cell.
termkit::Buffer unmatchable() {
  termkit::Buffer b(termkit::Rect{0, 0, WIDTH, HEIGHT});
  for (uint16_t y = 0; y < HEIGHT; ++y)
    for (uint16_t x = 0; x < WIDTH; ++x) b.at(x, y).len = 0;
  return b;
}

void BM_DrawAndDiff(benchmark::State& state) {
  Scene scene;
  auto term = termkit::Terminal::headless(WIDTH, HEIGHT);
  int n = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    scene.at_frame(n++ % FRAMES);
    auto r = term.draw([&](termkit::Buffer& b) { scene.paint(b); });
    bytes += term.last_frame().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}
BENCHMARK(BM_DrawAndDiff)->Unit(benchmark::kMicrosecond);

// Reference: the same frames written out whole every time.
void BM_DrawAndFullRedraw(benchmark::State& state) {
  Scene scene;
  const termkit::Buffer nothing = unmatchable();
  termkit::Buffer buf(termkit::Rect{0, 0, WIDTH, HEIGHT});
  std::string out;
  int n = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    scene.at_frame(n++ % FRAMES);
    buf.reset();
    scene.paint(buf);
    out.clear();
    termkit::diff_buffers(nothing, buf, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}
BENCHMARK(BM_DrawAndFullRedraw)->Unit(benchmark::kMicrosecond);

// Bytes per second over exactly one minute of frames, both ways.
void report_bytes() {
  Scene diffed, whole;
  auto term = termkit::Terminal::headless(WIDTH, HEIGHT);
  const termkit::Buffer nothing = unmatchable();
  termkit::Buffer buf(termkit::Rect{0, 0, WIDTH, HEIGHT});
  std::string out;
  size_t diff_bytes = 0, full_bytes = 0;
  for (int n = 0; n < FRAMES; ++n) {
    diffed.at_frame(n);
    (void)term.draw([&](termkit::Buffer& b) { diffed.paint(b); });
    if (n > 0) diff_bytes += term.last_frame().size();  // the first frame is a full repaint either way
    whole.at_frame(n);
    buf.reset();
    whole.paint(buf);
    out.clear();
    termkit::diff_buffers(nothing, buf, out);
    if (n > 0) full_bytes += out.size();
  }
  const double secs = double(FRAMES - 1) / FPS;
  fmt::print("bytes/s written: diffed {:.0f}, every cell {:.0f}, ratio {:.4f} (target <= 0.1)\n",
             double(diff_bytes) / secs, double(full_bytes) / secs, double(diff_bytes) / double(full_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  report_bytes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
