/*
 * Watches stretcher output for non-finite samples, zeroes a bad block and exchanges the stretcher
 * for the spare. before_process() runs ahead of the stretcher and after_process() behind it; both
 * reach swap_in_spare() only with a spare present and the retired slot empty. poisoned_ carries
 * the fault across calls until a swap clears it.
 */
#include "dsp/stretch_guard.h"

#include <algorithm>

#include "dsp/safety.h"

namespace tavrin::dsp {

StretchGuard::StretchGuard(StretchEngine engine, const StretchBridge::Limits& limits, bool with_spare)
    : engine_(engine), limits_(limits), active_(build()), spare_(with_spare ? build() : nullptr) {}

std::unique_ptr<StretchBridge> StretchGuard::build() const {
  return std::make_unique<StretchBridge>(engine_, limits_);
}

void StretchGuard::swap_in_spare() {
  const double scale = active_->pitch_scale();
  // Retiring active_ first matters: moving the spare over it would free the old stretcher right
  // here.
  retired_ = std::move(active_);
  active_ = std::move(spare_);
  active_->set_pitch_scale(scale);
  ++resets_;
  poisoned_ = false;
}

void StretchGuard::before_process() {
  if (poisoned_ && spare_ && !retired_)
    swap_in_spare();
}

bool StretchGuard::after_process(float* left, float* right, uint32_t n) {
  if (all_finite(left, n) && all_finite(right, n)) {
    if (!poisoned_)
      return false;
    // A poisoned stretcher may emit a finite stretch now and then; it is
    // still not trusted until it has been replaced.
  }
  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
  poisoned_ = true;
  if (spare_ && !retired_)
    swap_in_spare();
  return true;
}

void StretchGuard::swap_active(std::unique_ptr<StretchBridge>& other) {
  std::swap(active_, other);
  if (poisoned_ && !retired_)
    retired_ = std::move(other);
  poisoned_ = false;
}

std::unique_ptr<StretchBridge> StretchGuard::give_spare(std::unique_ptr<StretchBridge> spare) {
  if (!spare_)
    spare_ = std::move(spare);
  // Null once the spare was kept, since the move above emptied it.
  return spare;
}

}  // namespace tavrin::dsp
