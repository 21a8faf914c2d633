#pragma once
// Widgets: small value types that paint themselves into a Buffer. Each render
// clips its area to the buffer first and does nothing on an empty area.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "termkit/buffer.h"

namespace termkit {

// Which sides of a Block carry a border.
enum Borders : uint8_t { NONE = 0, TOP = 1, RIGHT = 2, BOTTOM = 4, LEFT = 8, ALL = 15 };

// A frame of plain single lines with an optional left-aligned title on its top
// border. `style` is laid over the whole area first (a base for what is drawn
// inside); `border_style` over the border cells; the title gets `style` and its
// own spans' styles, not the border style.
struct Block {
  uint8_t borders = ALL;
  std::optional<Line> title;
  Style style{};
  Style border_style{};

  Block& with_borders(uint8_t b) { borders = b; return *this; }
  Block& with_title(Line t) { title = std::move(t); return *this; }
  Block& with_style(Style s) { style = s; return *this; }
  Block& with_border_style(Style s) { border_style = s; return *this; }

  // The area inside the borders.
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;
};

// Styled lines from the top-left, one per row, neither wrapped nor scrolled:
// cut at the right and bottom edges.
struct Paragraph {
  std::vector<Line> lines;
  Style style{};
  std::optional<Block> block;

  void render(Rect area, Buffer& buf) const;
};

// A one-value bar filled in whole cells ("█") in the style's foreground, with
// a label centred on its middle row ("{}%" unless given; left out when it does
// not fit whole).
struct Gauge {
  uint16_t percent = 0;  // 0..100, larger values are taken as 100
  std::optional<std::string> label;
  Style style{};        // base laid over the whole area
  Style gauge_style{};  // fg: the filled part
  std::optional<Block> block;

  void render(Rect area, Buffer& buf) const;
};

// The selection and scroll offset of a List. The List corrects them while
// rendering: no selection on an empty list, a selection past the end moves to
// the last row, and the offset moves just enough to show the selected row.
struct ListState {
  std::optional<size_t> selected;
  size_t offset = 0;
  void select(std::optional<size_t> i) {
    selected = i;
    if (!i) offset = 0;
  }
};

// Rows of styled text, one per item; the selected row gets `highlight_style`
// and `highlight_symbol` in front, and while a row is selected the others are
// indented by the symbol's width.
struct List {
  std::vector<Line> items;
  Style style{};
  Style highlight_style{};
  std::string highlight_symbol = "\u25B6 ";  // "▶ "
  std::optional<Block> block;

  void render(Rect area, Buffer& buf, ListState& state) const;
};

// Resets every cell of its area to a blank in the default style (for popups).
struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace termkit
