#pragma once
// StretchGuard: a deck's stretcher with a pre-warmed stand-by, so that a
// stretcher whose output turns non-finite never stays in the chain.
//
// A NaN inside the stretcher's history (its phase and median filters carry
// state across calls) would otherwise come out of every later call, whatever
// is fed in, for as long as the deck lives; no flush with silence clears it.
// When that happens the guard silences the call's output and swaps in the
// stand-by, a fresh instance built and pre-warmed off the real-time thread:
// an O(1) pointer move, with nothing allocated or freed on that thread. The
// poisoned one waits in `retired` until the command thread collects it and
// hands over a new stand-by.
//
// Threads: active(), after_process() run on the real-time thread under the
// deck lock. take_retired(), give_spare() and wants_service() are called by
// the command thread under the deck lock (O(1)); build() off any lock.
#include <cstdint>
#include <memory>

#include "dsp/stretch_bridge.h"

namespace tavrin::dsp {

class StretchGuard {
 public:
  // With `with_spare` false the stand-by comes later through give_spare()
  // (building one costs as much as building the active stretcher).
  StretchGuard(StretchEngine engine, const StretchBridge::Limits& limits, bool with_spare = true);

  StretchBridge& active() { return *active_; }
  const StretchBridge& active() const { return *active_; }

  // Before a call: a stretcher left poisoned for want of a stand-by is
  // replaced as soon as one is there.
  void before_process();
  // After a call that wrote n frames to each output channel: when any value
  // is not finite, silences the n frames and replaces the stretcher.
  // Returns true when the output was poisoned.
  bool after_process(float* left, float* right, uint32_t n);

  // True after a fault, while the guard needs the command thread: a retired
  // stretcher waits to be freed (and the stand-by it used to be replaced), or
  // the active one is poisoned with no stand-by to take over. A deck that
  // merely has not got its first stand-by yet is not a fault.
  bool wants_service() const { return retired_ != nullptr || poisoned_; }
  bool has_spare() const { return spare_ != nullptr; }
  std::unique_ptr<StretchBridge> take_retired() { return std::move(retired_); }
  // Keeps `spare` unless there is one already; what is not kept is handed
  // back, to be freed after unlocking.
  std::unique_ptr<StretchBridge> give_spare(std::unique_ptr<StretchBridge> spare);
  // Under the deck lock, O(1): puts `other` (primed elsewhere for a start or a
  // jump) in place of the active stretcher and hands the active one back. A
  // poisoned one is not handed back: it waits in `retired` for the command
  // thread, like one the stand-by replaced (unless one waits there already).
  void swap_active(std::unique_ptr<StretchBridge>& other);
  // A new stretcher like the active one, pre-warmed: tens of milliseconds.
  std::unique_ptr<StretchBridge> build() const;

  // Times a poisoned stretcher was replaced.
  uint64_t resets() const { return resets_; }
  // The active stretcher is poisoned and its output is being silenced.
  bool poisoned() const { return poisoned_; }

 private:
  void swap_in_spare();

  const StretchEngine engine_;
  const StretchBridge::Limits limits_;
  std::unique_ptr<StretchBridge> active_, spare_, retired_;
  uint64_t resets_ = 0;
  bool poisoned_ = false;
};

}  // namespace tavrin::dsp
