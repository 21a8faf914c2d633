// List: rows with a highlighted selection; rendering keeps the state sane.
#include "termkit/widgets.h"

namespace termkit {

// The selection and offset are corrected before the second empty check, so a block that leaves no
// room inside still ends with valid state.
void List::render(Rect area, Buffer& buf, ListState& state) const {
  area = area.intersection(buf.area());
  if (area.is_empty()) return;
  if (block) {
    block->render(area, buf);
    area = block->inner(area);
  }
  if (items.empty()) {
    state.selected.reset();
    state.offset = 0;
    return;
  }
  if (state.selected && *state.selected >= items.size()) state.selected = items.size() - 1;
  if (state.offset >= items.size()) state.offset = items.size() - 1;
  const size_t rows = area.height;
  if (state.selected && rows > 0) {
    const size_t sel = *state.selected;
    if (sel < state.offset) state.offset = sel;
    // Scrolls just far enough to put the selection on the bottom row: with 5 rows and offset 0,
    // selecting item 7 gives offset 3, showing items 3 to 7.
    if (sel >= state.offset + rows) state.offset = sel + 1 - rows;
  }
  if (area.is_empty()) return;
  buf.set_style(area, style);

  const size_t indent = state.selected ? text_width(highlight_symbol) : 0;
  for (size_t r = 0; r < rows && state.offset + r < items.size(); ++r) {
    const size_t i = state.offset + r;
    const auto y = static_cast<uint16_t>(area.y + r);
    const bool is_sel = state.selected && *state.selected == i;
    uint16_t x = area.x;
    if (indent > 0) {
      if (is_sel) buf.set_stringn(x, y, highlight_symbol, area.width, Style{});
      // Added as size_t and capped at the right edge, so a symbol wider than the area leaves no
      // room and the text is skipped.
      x = static_cast<uint16_t>(std::min<size_t>(area.x + indent, area.right()));
    }
    if (x < area.right()) buf.set_line(x, y, items[i], size_t(area.right() - x));
    // Comes after the text so that it also covers the symbol and the blank rest of the row.
    if (is_sel) buf.set_style(Rect{area.x, y, area.width, 1}, highlight_style);
  }
}

}  // namespace termkit
