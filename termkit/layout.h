#pragma once
// Constraint layout: splits a rectangle into rows or columns. Pure values.
#include <cstdint>
#include <vector>

#include "termkit/buffer.h"

namespace termkit {

struct Constraint {
  enum class Kind : uint8_t { Length, Min, Percentage };
  Kind kind;
  uint16_t value;
};
constexpr Constraint Length(uint16_t n) { return {Constraint::Kind::Length, n}; }
constexpr Constraint Min(uint16_t n) { return {Constraint::Kind::Min, n}; }
constexpr Constraint Percentage(uint16_t p) { return {Constraint::Kind::Percentage, p}; }

enum class Direction : uint8_t { Vertical, Horizontal };

// Sizes: Length n and Min n start at n, Percentage p at floor(total * p / 100).
// Room left over goes to the Min constraints (shared evenly, the first ones
// taking the odd cells) or, when there is none, to the last segment. When the
// sizes over-fill the space, cells are taken one at a time from the largest
// segment (the later one on a tie), so one-row lines outlive big blocks.
// Segments are laid out back to back and always inside `area`.
class Layout {
 public:
  Layout(Direction d, std::vector<Constraint> c) : dir_(d), constraints_(std::move(c)) {}
  static Layout vertical(std::vector<Constraint> c) { return Layout(Direction::Vertical, std::move(c)); }
  static Layout horizontal(std::vector<Constraint> c) { return Layout(Direction::Horizontal, std::move(c)); }

  std::vector<Rect> split(Rect area) const;
  // The same without allocating: writes constraints().size() rects to `out`.
  void split_into(Rect area, Rect* out) const;
  const std::vector<Constraint>& constraints() const { return constraints_; }

 private:
  Direction dir_;
  std::vector<Constraint> constraints_;
};

// Solves sizes only: `out` receives one size per constraint, summing to at most `total`.
void solve_sizes(const Constraint* c, size_t n, uint16_t total, uint16_t* out);

}  // namespace termkit
