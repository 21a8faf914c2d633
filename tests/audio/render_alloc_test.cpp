// The render path allocates and frees nothing in steady state, while the
// playing deck's own track and other decks' tracks are still being appended.
//
// This program replaces the allocator (operator new/delete and, outside the
// sanitizer builds, malloc and friends) with one that counts calls made on
// the thread that renders, and only while it is asked to count.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine_fixture.h"

namespace {
thread_local bool counting = false;
std::atomic<uint64_t> render_allocs{0};
std::atomic<uint64_t> render_frees{0};

[[maybe_unused]] void note_alloc() {
  if (counting)
    render_allocs.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] void note_free(void* p) {
  if (counting && p)
    render_frees.fetch_add(1, std::memory_order_relaxed);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  note_alloc();
  return __libc_malloc(n);
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
void* calloc(size_t a, size_t b) {
  note_alloc();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  note_alloc();
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  note_alloc();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  note_alloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  note_alloc();
  void* p = __libc_memalign(align, n);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}
}

void* operator new(size_t n) {
  note_alloc();
  if (void* p = __libc_malloc(n ? n : 1))
    return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, std::align_val_t a) {
  note_alloc();
  if (void* p = __libc_memalign(static_cast<size_t>(a), n ? n : 1))
    return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void operator delete(void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  operator delete(p);
}
#endif

namespace tavrin::test {
namespace {

using NoAlloc = EngineFixture;

TEST_F(NoAlloc, RenderPathWhileTracksAreAppended) {
  // Under the sanitizers (which own the allocator) this still runs the
  // render thread against the appends, for the race detector.

  // A: plays its track while it is still loading. Z: plays a loaded track
  // stretched and shifted, with the filter, reverb and a bass cut. S: loads
  // without playing. X: idle.
  const uint64_t ga = load(DeckId::A);
  append(DeckId::A, ga, tone(44100));
  cmd(cmd::Play{DeckId::A});
  loaded_track(DeckId::Z, 44100 * 20);
  cmd(cmd::Play{DeckId::Z});
  par(DeckId::Z).tempo.store(1.25f);
  par(DeckId::Z).pitch.store(3.0f);
  par(DeckId::Z).cutoff.store(0.4f);
  par(DeckId::Z).reverb.store(0.3f);
  par(DeckId::Z).bass_kill_remaining.store(1u << 30);
  par(DeckId::Z).bass_kill_total.store(1u << 30);
  const uint64_t gs = load(DeckId::S);

  std::atomic<bool> steady{false}, stop{false};
  std::atomic<uint64_t> buffers{0};
  std::thread renderer([&] {
    std::vector<float> out(2 * 1024);
    uint64_t done = 0;
    while (!stop.load()) {
      if (done == 200) {
        counting = true;  // past the first buffers: the steady state
        steady.store(true);
      }
      for (size_t d = 0; d < DECK_COUNT; ++d)
        render_deck(*decks[d], params, render_tx, out.data(), 512, Clock::now());
      ++done;
      if (counting)
        buffers.fetch_add(1);
      if (done % 8 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    counting = false;
  });

  while (!steady.load())
    std::this_thread::yield();
  // More chunks than the index table has room for, so it grows under way.
  const size_t chunks = SampleStore::INITIAL_TABLE_CAPACITY + 100;
  for (size_t i = 0; i < chunks; ++i) {
    append(DeckId::A, ga, tone(2048, 440.0f, 0.5f, 44100 + i * 2048));
    append(DeckId::S, gs, tone(2048));
    // Z jumps now and then: the render empties and primes its stretcher.
    if (i % 128 == 0)
      cmd(i % 256 == 0 ? AudioCmd{cmd::Seek{DeckId::Z, 0.1f}} : AudioCmd{cmd::GotoCue{DeckId::Z}});
    // And plays nudged, now faster, now slower, and jumps to a hot cue.
    if (i % 64 == 32)
      add_nudge(par(DeckId::Z), i % 128 == 32 ? NUDGE_FRAMES : -NUDGE_FRAMES);
    if (i % 128 == 96)
      cmd(cmd::HotCue{DeckId::Z, 0});
    drain();
  }
  while (buffers.load() < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  renderer.join();
  drain();

  EXPECT_GE(buffers.load(), 300u);
  EXPECT_EQ(state(DeckId::S).samples.frames(), chunks * 2048u);
  EXPECT_GT(state(DeckId::A).position, 44100u);  // A played on into the appended part
  if (!SANITIZED) {
    EXPECT_EQ(render_allocs.load(), 0u);
    EXPECT_EQ(render_frees.load(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::test
