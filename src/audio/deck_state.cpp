#include "audio/deck_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>

namespace tavrin {

SampleStore::SampleStore()
    : table_(std::make_unique<ChunkRef[]>(INITIAL_TABLE_CAPACITY)), capacity_(INITIAL_TABLE_CAPACITY) {
  owned_.reserve(INITIAL_TABLE_CAPACITY);
}

// count_, frames_ and table_ are written only by the command thread, so the
// command thread may read them here without the lock; the render callback
// only ever reads entries below the published count_.
SampleStore::Staged SampleStore::stage(std::vector<float> chunk) {
  Staged st;
  st.frames = chunk.size() / 2;
  if (st.frames == 0)
    return st;
  owned_.push_back(std::move(chunk));
  const ChunkRef ref{frames_, st.frames, owned_.back().data()};
  if (count_ < capacity_) {
    table_[count_] = ref;  // not yet published: the render callback never looks here
    return st;
  }
  st.new_capacity = capacity_ * 2;
  st.new_table = std::make_unique<ChunkRef[]>(st.new_capacity);
  std::copy(table_.get(), table_.get() + count_, st.new_table.get());
  st.new_table[count_] = ref;
  return st;
}

void SampleStore::publish(Staged& st) {
  if (st.frames == 0)
    return;
  if (st.new_table) {
    st.old_table = std::move(table_);  // freed with `st`, after unlocking
    table_ = std::move(st.new_table);
    capacity_ = st.new_capacity;
  }
  ++count_;
  frames_ += st.frames;
}

void SampleStore::clear() {
  count_ = 0;
  frames_ = 0;
}

void SampleStore::release_cleared() {
  if (count_ == 0)
    owned_.clear();
}

size_t SampleStore::find_chunk(uint64_t frame) const {
  // Last chunk whose start is at or before `frame`.
  const ChunkRef* first = table_.get();
  const ChunkRef* last = first + count_;
  const ChunkRef* it =
      std::upper_bound(first, last, frame, [](uint64_t f, const ChunkRef& c) { return f < c.start_frame; });
  return it == first ? 0 : static_cast<size_t>(it - first - 1);
}

uint64_t SampleStore::read(uint64_t from, uint64_t count, float* left, float* right) const {
  if (from >= frames_ || count == 0)
    return 0;
  count = std::min(count, frames_ - from);
  size_t idx = find_chunk(from);
  uint64_t done = 0;
  while (done < count && idx < count_) {
    const ChunkRef& c = table_[idx];
    const uint64_t offset = from + done - c.start_frame;
    const uint64_t take = std::min(c.frames - offset, count - done);
    const float* src = c.data + 2 * offset;
    for (uint64_t i = 0; i < take; ++i) {
      left[done + i] = src[2 * i];
      right[done + i] = src[2 * i + 1];
    }
    done += take;
    ++idx;
  }
  return done;
}

void SampleSource::read(int64_t from, uint32_t count, float* left, float* right) const {
  uint32_t done = 0;
  if (from < 0) {
    done = static_cast<uint32_t>(std::min<int64_t>(-from, count));
    std::fill(left, left + done, 0.0f);
    std::fill(right, right + done, 0.0f);
  }
  if (done < count) {
    const auto got =
        static_cast<uint32_t>(store_.read(static_cast<uint64_t>(from + done), count - done, left + done, right + done));
    done += got;
  }
  std::fill(left + done, left + count, 0.0f);
  std::fill(right + done, right + count, 0.0f);
}

uint64_t DeckState::sounded_position() const {
  if (discontinuous)
    return heard_base;
  const double emitted = dsp->emitted_source_frames();
  const double moved = std::max(0.0, emitted);
  // Loop wraps count once the stretcher has given out the frames fed before them.
  uint64_t back = wrapped_back;
  for (size_t i = 0; i < wrap_count; ++i) {
    if (emitted >= wraps[i].at)
      back += wraps[i].back;
  }
  const uint64_t ahead = heard_base + static_cast<uint64_t>(std::llround(moved));
  return ahead > back ? ahead - back : 0;
}

uint64_t DeckState::heard_position() const {
  // Past the end the stretcher gives out only its tail: the track is over.
  return std::min(sounded_position(), std::max(heard_base, samples.frames()));
}

void jump_to(DeckState& s, uint64_t target, std::unique_ptr<dsp::StretchBridge>& primed, uint64_t primed_frames) {
  // A jump out of the loop leaves it, as a DJ expects; one inside keeps it.
  if (s.loop.active && (target < s.loop.start || target >= s.loop.end))
    s.loop.active = false;
  s.rebase(target);
  s.tail_frames = 0;
  if (primed) {
    s.dsp->swap_stretcher(primed);
    // Priming read silence past the end of what is loaded; the reader goes
    // on from the end (the tail then lets the stretcher play out).
    s.position = std::min(target + primed_frames, std::max(target, s.samples.frames()));
    s.discontinuous = false;
    s.ready_at = target;
  } else {
    s.position = target;
    s.discontinuous = true;
    s.ready_at.reset();
  }
}

void start_armed(DeckState& s) {
  const SyncArm arm = *s.sync;
  const uint64_t start = std::min(arm.start_frame, s.samples.frames());
  if (!(s.ready_at && *s.ready_at == start)) {
    s.position = start;
    s.discontinuous = true;
    s.rebase(start);
  }
  s.playing = true;
  s.pending_play = false;
  s.params->bass_kill_remaining.store(arm.bass_kill_frames, std::memory_order_relaxed);
  s.params->bass_kill_total.store(arm.bass_kill_frames, std::memory_order_relaxed);
  s.sync.reset();
}

DeckState::DeckState(DeckId deck_id, DeckParamsHandle deck_params, std::unique_ptr<DeckDsp> chain)
    : dsp(std::move(chain)), last_vu(Clock::now()), params(std::move(deck_params)), deck(deck_id) {}

DeckList make_decks(const DeckParamsList& params) {
  // Each stretcher runs through its whole range as it is built (a few hundred
  // milliseconds), so the decks are built side by side.
  auto build = [&params](size_t i) {
    // The chain's stand-by (for a stretcher gone non-finite) is built later
    // by the command thread's helper; the spare for primed starts now.
    auto chain = std::make_unique<DeckDsp>(DeckDsp::SpareLater{});
    auto spare = chain->make_spare_stretcher();
    auto deck = std::make_shared<SharedDeck>(deck_at(i), params[i], std::move(chain));
    deck->state.spare = std::move(spare);
    return deck;
  };
  std::array<std::future<std::shared_ptr<SharedDeck>>, DECK_COUNT> built;
  for (size_t i = 1; i < DECK_COUNT; ++i)
    built[i] = std::async(std::launch::async, build, i);
  DeckList decks;
  decks[0] = build(0);
  for (size_t i = 1; i < DECK_COUNT; ++i)
    decks[i] = built[i].get();
  return decks;
}

}  // namespace tavrin
