// Clear: blank cells in the default style, under popups.
#include "termkit/widgets.h"

namespace termkit {

void Clear::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.is_empty()) return;
  for (uint16_t y = area.y; y < area.bottom(); ++y) {
    // A wide glyph cut in half by the edge of the cleared area goes too, or the
    // terminal would still show it over the blank.
    if (area.x > buf.area().x && buf.at(area.x, y).width == 0) buf.set_char(area.x - 1, y, ' ', Style{});
    const uint16_t last = static_cast<uint16_t>(area.right() - 1);
    if (buf.at(last, y).width == 2 && area.right() < buf.area().right()) buf.set_char(area.right(), y, ' ', Style{});
    for (uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y) = Cell{};
  }
}

}  // namespace termkit
