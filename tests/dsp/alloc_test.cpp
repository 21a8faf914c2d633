// The deck chain allocates nothing once built: every global allocation in
// this program is counted while buffers render, with the controls moving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "dsp/dsp_rig.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0}, g_frees{0};

void* counted_alloc(size_t size, size_t align) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size ? size : 1);
  if (!p)
    throw std::bad_alloc();
  return p;
}
void counted_free(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed))
    g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t size) {
  return counted_alloc(size, 0);
}
void* operator new[](size_t size) {
  return counted_alloc(size, 0);
}
void* operator new(size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  counted_free(p);
}

namespace tavrin::test {
namespace {

// Either engine of the stretcher, as the deck would run it.
class NoAllocation : public ::testing::TestWithParam<dsp::StretchEngine> {};

TEST_P(NoAllocation, SteadyRenderingWithMovingControlsAndResets) {
  DeckDsp dsp(GetParam());
  DeckParams params;
  std::vector<float> out(2 * DeckDsp::MAX_BLOCK_FRAMES);
  uint64_t pos = 0;
  auto render = [&](uint32_t n, uint32_t rate) {
    const uint32_t in_len = dsp.begin_buffer(params, n, rate);
    for (uint32_t i = 0; i < in_len; ++i, ++pos) {
      const float v = 0.4f * static_cast<float>(std::sin(static_cast<double>(pos) * 0.05));
      dsp.input_left()[i] = v;
      dsp.input_right()[i] = v;
    }
    dsp.process(in_len, n, out.data());
  };
  for (int i = 0; i < 50; ++i)
    render(1024, 44100);

  // The counters are global: count only around the render calls.
  g_counting = true;
  const float tempos[] = {1.0f, 0.5f, 2.0f, 1.25f, 0.8f, 1.06f, 0.952381f};
  const float pitches[] = {0.0f, 12.0f, -12.0f, 3.0f, -2.0f, 0.5f};
  const uint32_t rates[] = {44100, 48000, 96000, 192000, 22050};
  const uint32_t sizes[] = {1024, 256, 64, 8192, 441};
  int step = 0;
  // Every few steps the source jumps, as after a seek: the stretcher is
  // emptied and primed again at whatever pitch and rate it holds.
  for (uint32_t rate : rates) {
    for (float tempo : tempos) {
      for (float pitch : pitches) {
        params.tempo.store(tempo);
        params.pitch.store(pitch);
        params.cutoff.store(static_cast<float>((step % 7) - 3) / 3.0f);
        params.reverb.store(static_cast<float>(step % 3) / 2.0f);
        params.bass_kill_total.store(4096);
        params.bass_kill_remaining.store(step % 2 ? 4096 : 1000);
        if (step % 3 == 0)
          dsp.reset();
        for (int b = 0; b < 6; ++b)
          render(sizes[(step + b) % 5], rate);
        ++step;
      }
    }
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.exchange(0), 0u);
  EXPECT_EQ(g_frees.exchange(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines,
                         NoAllocation,
                         ::testing::Values(dsp::StretchEngine::Finer, dsp::StretchEngine::Faster),
                         [](const auto& info) { return std::string(engine_name(info.param)); });

}  // namespace
}  // namespace tavrin::test
