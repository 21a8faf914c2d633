// Block: single-line borders on chosen sides and a title on the top one.
#include "termkit/widgets.h"

namespace termkit {

// Each border present takes one cell from its side. The subtraction is done in 64 bits and
// saturates: a width of 1 with both side borders gives -1, which becomes 0.
Rect Block::inner(Rect area) const {
  const int l = (borders & LEFT) ? 1 : 0, r = (borders & RIGHT) ? 1 : 0;
  const int t = (borders & TOP) ? 1 : 0, b = (borders & BOTTOM) ? 1 : 0;
  const uint16_t w = Rect::sat(int64_t{area.width} - l - r);
  const uint16_t h = Rect::sat(int64_t{area.height} - t - b);
  return Rect{Rect::sat(int64_t{area.x} + l), Rect::sat(int64_t{area.y} + t), w, h};
}

void Block::render(Rect area, Buffer& buf) const {
  // Borders follow the edges of the clipped rectangle, whereas inner() works on the area as given.
  area = area.intersection(buf.area());
  if (area.is_empty()) return;
  buf.set_style(area, style);
  const uint16_t x0 = area.x, y0 = area.y;
  // Inclusive ends; the emptiness test above keeps the subtraction from wrapping.
  const uint16_t x1 = static_cast<uint16_t>(area.right() - 1), y1 = static_cast<uint16_t>(area.bottom() - 1);
  if (borders & TOP)
    for (uint16_t x = x0; x <= x1; ++x) buf.set_char(x, y0, U'─', border_style);
  if (borders & BOTTOM)
    for (uint16_t x = x0; x <= x1; ++x) buf.set_char(x, y1, U'─', border_style);
  if (borders & LEFT)
    for (uint16_t y = y0; y <= y1; ++y) buf.set_char(x0, y, U'│', border_style);
  if (borders & RIGHT)
    for (uint16_t y = y0; y <= y1; ++y) buf.set_char(x1, y, U'│', border_style);
  // Corners come after the edges, which run over the full length and would overwrite them.
  if ((borders & TOP) && (borders & LEFT)) buf.set_char(x0, y0, U'┌', border_style);
  if ((borders & TOP) && (borders & RIGHT)) buf.set_char(x1, y0, U'┐', border_style);
  if ((borders & BOTTOM) && (borders & LEFT)) buf.set_char(x0, y1, U'└', border_style);
  if ((borders & BOTTOM) && (borders & RIGHT)) buf.set_char(x1, y1, U'┘', border_style);
  if (title && (borders & TOP)) {
    const int l = (borders & LEFT) ? 1 : 0, r = (borders & RIGHT) ? 1 : 0;
    // With both side borders, a width of 10 leaves 8 columns, and a 12-column title is cut to 8.
    const int64_t room = int64_t{area.width} - l - r;
    if (room > 0) {
      // The title sits on the border but does not take its style: it starts
      // from the block's own base.
      const auto tx = static_cast<uint16_t>(x0 + l);
      const auto end = static_cast<uint16_t>(tx + std::min<size_t>(title->width(), size_t(room)));
      // set_line() changes only the fields a style sets, so without this reset the border's
      // colours would show through the title.
      for (uint16_t x = tx; x < end; ++x) {
        Cell& c = buf.at(x, y0);
        c.fg = c.bg = Color::reset();
        c.bold = false;
        c.apply(style);
      }
      buf.set_line(tx, y0, *title, static_cast<size_t>(room));
    }
  }
}

}  // namespace termkit
