#pragma once
// Cell-buffer basics: rectangles, colours, styles, styled text and the Buffer
// every widget paints into. Plain values; a Buffer belongs to whichever thread
// draws (in tavrin: the main thread).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace termkit {

// A rectangle of cells. All arithmetic saturates at 0 and 65535, so callers can
// shrink and offset freely without wrapping around.
struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;

  static constexpr uint16_t sat(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

  constexpr uint32_t area() const { return uint32_t{width} * height; }
  constexpr bool is_empty() const { return width == 0 || height == 0; }
  constexpr uint16_t left() const { return x; }
  constexpr uint16_t top() const { return y; }
  constexpr uint16_t right() const { return sat(int64_t{x} + width); }    // one past the last column
  constexpr uint16_t bottom() const { return sat(int64_t{y} + height); }  // one past the last row
  // The rectangle shrunk by `h` columns on each side and `v` rows on top and bottom.
  constexpr Rect inner(uint16_t h, uint16_t v) const {
    if (int64_t{width} < 2 * int64_t{h} || int64_t{height} < 2 * int64_t{v}) return Rect{x, y, 0, 0};
    return Rect{sat(int64_t{x} + h), sat(int64_t{y} + v), sat(int64_t{width} - 2 * h), sat(int64_t{height} - 2 * v)};
  }
  constexpr Rect intersection(const Rect& o) const {
    const uint16_t x1 = std::max(x, o.x), y1 = std::max(y, o.y);
    const uint16_t x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
    if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
    return Rect{x1, y1, static_cast<uint16_t>(x2 - x1), static_cast<uint16_t>(y2 - y1)};
  }
  constexpr bool contains(uint16_t px, uint16_t py) const {
    return px >= x && px < right() && py >= y && py < bottom();
  }
  bool operator==(const Rect&) const = default;
};

// The terminal's default colour, a 256-palette index or a 24-bit colour.
struct Color {
  enum class Kind : uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  uint8_t r = 0, g = 0, b = 0;  // Indexed: the index is in r

  static constexpr Color reset() { return Color{}; }
  static constexpr Color indexed(uint8_t i) { return Color{Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return Color{Kind::Rgb, r, g, b}; }
  constexpr uint8_t index() const { return r; }
  bool operator==(const Color&) const = default;
};

// The named terminal colours, written as palette indices.
namespace color {
inline constexpr Color BLACK = Color::indexed(0);
inline constexpr Color RED = Color::indexed(1);
inline constexpr Color GREEN = Color::indexed(2);
inline constexpr Color YELLOW = Color::indexed(3);
inline constexpr Color BLUE = Color::indexed(4);
inline constexpr Color MAGENTA = Color::indexed(5);
inline constexpr Color CYAN = Color::indexed(6);
inline constexpr Color GRAY = Color::indexed(7);
inline constexpr Color DARK_GRAY = Color::indexed(8);
inline constexpr Color WHITE = Color::indexed(15);
}  // namespace color

// A style patch: only the fields that are set change a cell, so a widget's own
// colours can sit on top of a base style (e.g. a popup's colour).
struct Style {
  enum Field : uint8_t { FG = 1, BG = 2, BOLD = 4 };
  Color fg_color{}, bg_color{};
  bool bold_on = false;
  uint8_t set = 0;  // which fields this patch carries

  constexpr Style fg(Color c) const { Style s = *this; s.fg_color = c; s.set |= FG; return s; }
  constexpr Style bg(Color c) const { Style s = *this; s.bg_color = c; s.set |= BG; return s; }
  constexpr Style bold(bool on = true) const { Style s = *this; s.bold_on = on; s.set |= BOLD; return s; }
  // `other` laid over this one.
  constexpr Style patch(const Style& o) const {
    Style s = *this;
    if (o.set & FG) s.fg_color = o.fg_color;
    if (o.set & BG) s.bg_color = o.bg_color;
    if (o.set & BOLD) s.bold_on = o.bold_on;
    s.set |= o.set;
    return s;
  }
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style{};
  Span() = default;
  Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}
  Span(const char* t, Style s = {}) : text(t), style(s) {}
};

// One row of styled text; `style` is the base under every span.
struct Line {
  std::vector<Span> spans;
  Style style{};
  Line() = default;
  Line(std::vector<Span> s, Style base = {}) : spans(std::move(s)), style(base) {}
  Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
  Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }
  size_t width() const;  // in terminal columns, after sanitising
};

// One terminal cell: a glyph (one printable character plus any zero-width
// marks, UTF-8) and its resolved style. The cell right of a two-column glyph is
// a continuation with an empty symbol.
struct Cell {
  static constexpr size_t SYMBOL_CAP = 15;
  char sym[SYMBOL_CAP] = {' '};
  uint8_t len = 1;
  uint8_t width = 1;  // columns this glyph takes: 0 for a continuation, 1 or 2
  Color fg{}, bg{};
  bool bold = false;

  std::string_view symbol() const { return {sym, len}; }
  // Sets one character (sanitised like any text; a wide character must be
  // placed through Buffer so its continuation cell is kept right).
  void set_char(char32_t c);
  void apply(const Style& s) {
    if (s.set & Style::FG) fg = s.fg_color;
    if (s.set & Style::BG) bg = s.bg_color;
    if (s.set & Style::BOLD) bold = s.bold_on;
  }
  Style style() const { return Style{}.fg(fg).bg(bg).bold(bold); }
  bool same_look(const Cell& o) const { return fg == o.fg && bg == o.bg && bold == o.bold; }
  bool operator==(const Cell& o) const {
    return len == o.len && width == o.width && same_look(o) && std::string_view(sym, len) == o.symbol();
  }
};

// Columns a character takes on the terminal (wcwidth under a UTF-8 locale):
// 0, 1 or 2. Control characters and unprintable ones report -1.
int char_width(char32_t c);
// True for the characters that must never reach the terminal: C0, DEL, C1.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
// The replacement shown in place of control characters and broken UTF-8.
inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;
// Decodes the UTF-8 character at `s[i]`, advancing i; broken sequences give U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);
// Writes c (a valid code point) as UTF-8 into out[0..4); returns the byte count.
size_t encode_utf8(char32_t c, char* out);
// Width of a text in columns after sanitising (what set_string would use).
size_t text_width(std::string_view s);
// Cuts `s` to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string_view cut_utf8(std::string_view s, size_t max_bytes);

// A rectangle of cells. Writes outside the area are clipped; every piece of
// text is sanitised on its way in.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area) : area_(area), cells_(area.area()) {}

  const Rect& area() const { return area_; }
  void resize(Rect area);  // resets every cell
  void reset();            // every cell blank in the default style

  Cell& at(uint16_t x, uint16_t y) { return cells_[index_of(x, y)]; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index_of(x, y)]; }
  const std::vector<Cell>& cells() const { return cells_; }

  // Writes text from (x, y), at most `max_width` columns and never past the
  // area's right edge; returns the column after the last one written.
  uint16_t set_stringn(uint16_t x, uint16_t y, std::string_view text, size_t max_width, const Style& style);
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  uint16_t set_span(uint16_t x, uint16_t y, const Span& span, size_t max_width, const Style& base = {});
  uint16_t set_line(uint16_t x, uint16_t y, const Line& line, size_t max_width);
  // One character at (x, y), with the same clipping and sanitising as text.
  void set_char(uint16_t x, uint16_t y, char32_t c, const Style& style);
  // Lays `style` over every cell of the area.
  void set_style(Rect area, const Style& style);

  // The symbols of row y, continuation cells skipped (for tests and debugging).
  std::string row_text(uint16_t y) const;

 private:
  size_t index_of(uint16_t x, uint16_t y) const {
    return size_t(y - area_.y) * area_.width + size_t(x - area_.x);
  }
  // Puts one sanitised character of width w (1 or 2) at (x, y), keeping wide
  // glyphs and their continuation cells consistent.
  void put(uint16_t x, uint16_t y, char32_t c, int w, const Style& style);

  Rect area_{};
  std::vector<Cell> cells_;
};

}  // namespace termkit
