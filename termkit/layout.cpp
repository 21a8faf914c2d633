// Layout: a small, predictable constraint solver (see layout.h for the rules).
#include "termkit/layout.h"

#include <algorithm>

namespace termkit {

// Divides a length among constraints so that the sizes add up to it exactly, then lays the
// segments end to end. Spare cells go to the Min segments, or to the last segment if there are
// none. When too much is asked for, the largest segments shrink first, whatever their kind.
void solve_sizes(const Constraint* c, size_t n, uint16_t total, uint16_t* out) {
  if (n == 0) return;
  uint32_t sum = 0;
  size_t mins = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (c[i].kind) {
      case Constraint::Kind::Length:
        out[i] = c[i].value;
        break;
      case Constraint::Kind::Min:
        out[i] = c[i].value;
        ++mins;
        break;
      case Constraint::Kind::Percentage:
        // Rounds down, so 33 percent of 10 gives 3; the product can need more than 16 bits.
        out[i] = static_cast<uint16_t>(uint32_t{total} * std::min<uint16_t>(c[i].value, 100) / 100);
        break;
    }
    sum += out[i];
  }
  if (sum <= total) {
    uint32_t surplus = total - sum;
    if (mins == 0) {
      out[n - 1] = static_cast<uint16_t>(out[n - 1] + surplus);
      return;
    }
    const uint32_t share = surplus / mins;
    uint32_t odd = surplus % mins;
    for (size_t i = 0; i < n; ++i) {
      if (c[i].kind != Constraint::Kind::Min) continue;
      // Length 3, Min 2, Min 2 in 10 leaves 3 spare: the Mins end at 4 and 3.
      out[i] = static_cast<uint16_t>(out[i] + share + (odd > 0 ? 1 : 0));
      if (odd > 0) --odd;
    }
    return;
  }
  // Over-filled: level the largest segments down until everything fits.
  uint32_t excess = sum - total;
  // Sizes 8, 5, 3 in 10 are 6 over: the 8 drops to 5, then both 5s share the last 3 and end at 4
  // and 3.
  while (excess > 0) {
    uint16_t top = 0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, out[i]);
    uint16_t next = 0;
    uint32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (out[i] == top) ++count;
      else next = std::max(next, out[i]);
    }
    const uint32_t room = uint32_t(top - next) * count;
    if (room <= excess) {
      for (size_t i = 0; i < n; ++i)
        if (out[i] == top) out[i] = next;
      excess -= room;
      continue;
    }
    const auto step = static_cast<uint16_t>(excess / count);
    uint32_t odd = excess % count;
    // Runs backwards so later segments lose the odd cells.
    for (size_t i = n; i-- > 0;) {
      if (out[i] != top) continue;
      out[i] = static_cast<uint16_t>(top - step - (odd > 0 ? 1 : 0));
      if (odd > 0) --odd;
    }
    excess = 0;
  }
}

// The caller's array must hold one Rect per constraint.
void Layout::split_into(Rect area, Rect* out) const {
  const size_t n = constraints_.size();
  uint16_t sizes_small[16];
  std::vector<uint16_t> sizes_big;
  uint16_t* sizes = sizes_small;
  if (n > 16) {
    sizes_big.resize(n);
    sizes = sizes_big.data();
  }
  const bool vertical = dir_ == Direction::Vertical;
  solve_sizes(constraints_.data(), n, vertical ? area.height : area.width, sizes);
  // 32 bits keep the running offset from wrapping past 65535 before it is narrowed.
  uint32_t pos = vertical ? area.y : area.x;
  for (size_t i = 0; i < n; ++i) {
    if (vertical)
      out[i] = Rect{area.x, Rect::sat(pos), area.width, sizes[i]};
    else
      out[i] = Rect{Rect::sat(pos), area.y, sizes[i], area.height};
    pos += sizes[i];
  }
}

std::vector<Rect> Layout::split(Rect area) const {
  std::vector<Rect> out(constraints_.size());
  split_into(area, out.data());
  return out;
}

}  // namespace termkit
