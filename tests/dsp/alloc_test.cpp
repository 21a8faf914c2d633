// The deck chain allocates nothing once built: every global allocation in
// this program is counted while buffers render, with the controls moving.
// Both operator new and the C allocator are counted: the stretcher library
// takes its aligned buffers straight from posix_memalign.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>

#include "dsp/dsp_rig.h"

namespace {
std::atomic<bool> g_counting{false};
// Everything (the C allocator sees operator new's calls too), and operator
// new and delete alone.
std::atomic<uint64_t> g_allocations{0}, g_frees{0};
std::atomic<uint64_t> g_news{0}, g_deletes{0};

[[maybe_unused]] void count_alloc() {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void count_free(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed))
    g_frees.fetch_add(1, std::memory_order_relaxed);
}

void* counted_alloc(size_t size, size_t align) {
  if (g_counting.load(std::memory_order_relaxed))
    g_news.fetch_add(1, std::memory_order_relaxed);
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size ? size : 1);
  if (!p)
    throw std::bad_alloc();
  return p;
}
void counted_free(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed))
    g_deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// glibc's own entry points, wrapped so that any allocation in the process is
// seen, whoever makes it. Not under a sanitizer, whose own allocator must
// serve the process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool COUNTS_C_ALLOCATOR = false;
#else
constexpr bool COUNTS_C_ALLOCATOR = true;
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  count_alloc();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  count_alloc();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  count_alloc();
  return __libc_realloc(p, size);
}
void* memalign(size_t align, size_t size) {
  count_alloc();
  return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) {
  count_alloc();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size) {
  count_alloc();
  void* p = __libc_memalign(align, size);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  count_free(p);
  __libc_free(p);
}
}
#endif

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
class NoAllocation : public ::testing::TestWithParam<dsp::StretchEngine> {
 protected:
  void render(uint32_t n, uint32_t rate) {
    const uint32_t in_len = dsp_.begin_buffer(params_, n, rate);
    const DeckDsp::BeatGrid grid{beats_.data(), beats_.size(), pos_};
    for (uint32_t i = 0; i < in_len; ++i, ++pos_) {
      const float v = 0.4f * static_cast<float>(std::sin(static_cast<double>(pos_) * 0.05));
      dsp_.input_left()[i] = v;
      dsp_.input_right()[i] = v;
    }
    dsp_.process(in_len, n, out_.data(), grid);
  }
  // The tempo, filters, reverb and bass cut moving across their ranges, at
  // every buffer size; every few steps the source jumps, as after a seek,
  // and the stretcher is emptied and primed again at whatever pitch and rate
  // it holds. `pitches` and `rates` are walked as well.
  void move_controls(std::initializer_list<float> pitches, std::initializer_list<uint32_t> rates) {
    const float tempos[] = {1.0f, 0.5f, 2.0f, 1.25f, 0.8f, 1.06f, 0.952381f};
    const uint32_t sizes[] = {1024, 256, 64, 8192, 441};
    int step = 0;
    for (uint32_t rate : rates) {
      for (float tempo : tempos) {
        for (float pitch : pitches) {
          params_.tempo.store(tempo);
          params_.pitch.store(pitch);
          params_.cutoff.store(static_cast<float>((step % 7) - 3) / 3.0f);
          params_.reverb.store(static_cast<float>(step % 3) / 2.0f);
          params_.bass_kill_total.store(4096);
          params_.bass_kill_remaining.store(step % 2 ? 4096 : 1000);
          if (step % 3 == 0)
            dsp_.reset();
          for (int b = 0; b < 6; ++b)
            render(sizes[(step + b) % 5], rate);
          ++step;
        }
      }
    }
  }

  DeckDsp dsp_{GetParam()};
  DeckParams params_;
  // A beat every 0.4 s, so a slowed deck steers its stretcher onto them.
  std::vector<uint64_t> beats_ = [] {
    std::vector<uint64_t> b;
    for (uint64_t f = 0; f < 200'000'000; f += 17'640)
      b.push_back(f);
    return b;
  }();
  std::vector<float> out_ = std::vector<float>(2 * DeckDsp::MAX_BLOCK_FRAMES);
  uint64_t pos_ = 0;
};

TEST_P(NoAllocation, SteadyRenderingWithMovingControlsAndResets) {
  for (int i = 0; i < 50; ++i)
    render(1024, 44100);
  // The counters are global: count only around the render calls.
  g_counting = true;
  move_controls({0.0f, 12.0f, -12.0f, 3.0f, -2.0f, 0.5f}, {44100, 48000, 96000, 192000, 22050});
  g_counting = false;
  EXPECT_EQ(g_news.exchange(0), 0u);
  EXPECT_EQ(g_deletes.exchange(0), 0u);
  // R2, kept for comparison only, still grows its resampler on this thread
  // when the pitch reaches an end of its range (see bench/README.md).
  if (COUNTS_C_ALLOCATOR && GetParam() == dsp::StretchEngine::Finer) {
    EXPECT_EQ(g_allocations.exchange(0), 0u);
    EXPECT_EQ(g_frees.exchange(0), 0u);
  }
  g_allocations = 0;
  g_frees = 0;
}

TEST_P(NoAllocation, NothingWhileADeckSteersOntoItsBeats) {
  // A 44.1 kHz track, then a 48 kHz one (resampled after it is stretched),
  // slowed at a tempo where pairs of hops shift the grid and at one where
  // groups of three must, and sped up, by a few percent, further and nearly
  // as far as it goes.
  params_.tempo.store(0.6667f);
  for (int i = 0; i < 50; ++i)
    render(1024, 44100);
  g_counting = true;
  for (const float tempo : {0.6667f, 0.58f, 1.08f, 1.3f, 1.9f}) {
    params_.tempo.store(tempo);
    for (const uint32_t rate : {44100u, 48000u}) {
      for (int i = 0; i < 300; ++i)
        render(i % 2 ? 1024 : 256, rate);
    }
  }
  g_counting = false;
  EXPECT_EQ(g_news.exchange(0), 0u);
  EXPECT_EQ(g_deletes.exchange(0), 0u);
  if (COUNTS_C_ALLOCATOR && GetParam() == dsp::StretchEngine::Finer) {
    EXPECT_EQ(g_allocations.exchange(0), 0u);
    EXPECT_EQ(g_frees.exchange(0), 0u);
  }
  g_allocations = 0;
  g_frees = 0;
}

TEST_P(NoAllocation, NothingAtAllWhileTheTempoMovesAtAHeldPitch) {
  if (!COUNTS_C_ALLOCATOR)
    GTEST_SKIP() << "the C allocator belongs to the sanitizer";
  // A transposed track at another rate, so the resampler is in the path.
  params_.pitch.store(3.0f);
  for (int i = 0; i < 50; ++i)
    render(1024, 48000);
  g_counting = true;
  move_controls({3.0f}, {48000});
  g_counting = false;
  EXPECT_EQ(g_allocations.exchange(0), 0u);
  EXPECT_EQ(g_frees.exchange(0), 0u);
  g_news = 0;
  g_deletes = 0;
}

INSTANTIATE_TEST_SUITE_P(Engines,
                         NoAllocation,
                         ::testing::Values(dsp::StretchEngine::Finer, dsp::StretchEngine::Faster),
                         [](const auto& info) { return std::string(engine_name(info.param)); });

}  // namespace
}  // namespace tavrin::test
