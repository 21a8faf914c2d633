// Buffer: clipped, sanitised writes into a rectangle of cells.
#include "termkit/buffer.h"

namespace termkit {

// Surrogates and values past 0x10FFFF are replaced because encode_utf8() needs a valid code point.
// The width stays as it was; put() sets it.
void Cell::set_char(char32_t c) {
  if (is_control(c) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHAR;
  len = static_cast<uint8_t>(encode_utf8(c, sym));
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

// Does no bounds check: the caller makes sure that (x, y) is inside and that w columns fit.
// Example: with wide glyphs on columns 2-3 and 4-5, a wide one put at 3 takes 3-4 and leaves
// blanks at 2 and 5.
void Buffer::put(uint16_t x, uint16_t y, char32_t c, int w, const Style& style) {
  Cell& cell = at(x, y);
  // Overwriting half of a wide glyph leaves the other half as a blank, so the
  // terminal never sees a glyph that the buffer no longer holds whole.
  if (cell.width == 0 && x > area_.x) {
    Cell& head = at(x - 1, y);
    head.set_char(' ');
    head.width = 1;
  }
  if (cell.width == 2 && x + 1 < area_.right()) {
    Cell& tail = at(x + 1, y);
    tail.set_char(' ');
    tail.width = 1;
  }
  cell.set_char(c);
  cell.width = static_cast<uint8_t>(w);
  cell.apply(style);
  if (w == 2) {
    Cell& tail = at(x + 1, y);
    // The new glyph's second half may land on the head of another wide glyph, whose own
    // continuation must then become a blank.
    if (tail.width == 2 && x + 2 < area_.right()) {
      Cell& after = at(x + 2, y);
      after.set_char(' ');
      after.width = 1;
    }
    tail.len = 0;
    tail.width = 0;
    tail.apply(style);
  }
}

// A start outside the area writes nothing and returns x unchanged, even if the text would reach
// into the area.
uint16_t Buffer::set_stringn(uint16_t x, uint16_t y, std::string_view text, size_t max_width, const Style& style) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
  const size_t limit = std::min<size_t>(max_width, size_t(area_.right() - x));
  size_t col = 0;
  Cell* last = nullptr;
  // decode_utf8() advances i, so the loop has no step of its own.
  for (size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8(text, i);
    if (is_control(c)) c = REPLACEMENT_CHAR;
    int w = char_width(c);
    if (w < 0) {
      c = REPLACEMENT_CHAR;
      w = 1;
    }
    if (w == 0) {
      // Combining marks and other zero-width characters ride on the glyph
      // before them; with none before, or no room left, they are dropped.
      if (last != nullptr) {
        char enc[4];
        const size_t n = encode_utf8(c, enc);
        // A mark is added whole or not at all, so the symbol stays valid UTF-8: "e" (1 byte) plus
        // U+0301 (2 bytes) makes len 3.
        if (last->len + n <= Cell::SYMBOL_CAP) {
          std::copy(enc, enc + n, last->sym + last->len);
          last->len = static_cast<uint8_t>(last->len + n);
        }
      }
      continue;
    }
    // With a limit of 3, a second wide glyph would need 4 columns, so the text ends there and x +
    // 2 is returned.
    if (col + size_t(w) > limit) break;  // a wide glyph never straddles the edge
    const auto cx = static_cast<uint16_t>(x + col);
    put(cx, y, c, w, style);
    last = &at(cx, y);
    col += size_t(w);
  }
  return static_cast<uint16_t>(x + col);
}

// The span's own fields win over the base.
uint16_t Buffer::set_span(uint16_t x, uint16_t y, const Span& span, size_t max_width, const Style& base) {
  return set_stringn(x, y, span.text, max_width, base.patch(span.style));
}

uint16_t Buffer::set_line(uint16_t x, uint16_t y, const Line& line, size_t max_width) {
  uint16_t cx = x;
  size_t left = max_width;
  for (const auto& span : line.spans) {
    if (left == 0) break;
    const uint16_t nx = set_span(cx, y, span, left, line.style);
    left -= std::min<size_t>(left, size_t(nx - cx));
    // A span that has width but wrote nothing did not fit; going on would let a later, narrower
    // span take its place. Empty or zero-width spans do not end the line.
    if (nx == cx && !span.text.empty() && text_width(span.text) > 0) break;  // edge reached
    cx = nx;
  }
  return cx;
}

// Unlike in set_stringn(), a zero-width character has no glyph to join here and is dropped, as is
// a wide one that would cross the right edge.
void Buffer::set_char(uint16_t x, uint16_t y, char32_t c, const Style& style) {
  if (!area_.contains(x, y)) return;
  if (is_control(c)) c = REPLACEMENT_CHAR;
  int w = char_width(c);
  if (w < 0) {
    c = REPLACEMENT_CHAR;
    w = 1;
  }
  if (w == 0 || x + w > area_.right()) return;
  put(x, y, c, w, style);
}

// Only the looks change; glyphs and widths stay, so this can run before or after text is written.
void Buffer::set_style(Rect area, const Style& style) {
  const Rect r = area.intersection(area_);
  for (uint16_t y = r.y; y < r.bottom(); ++y)
    for (uint16_t x = r.x; x < r.right(); ++x) at(x, y).apply(style);
}

std::string Buffer::row_text(uint16_t y) const {
  std::string s;
  if (y < area_.y || y >= area_.bottom()) return s;
  for (uint16_t x = area_.x; x < area_.right(); ++x) {
    const Cell& c = at(x, y);
    if (c.width != 0) s += c.symbol();
  }
  return s;
}

}  // namespace termkit
