// Paragraph: styled lines, cut at the edges, never wrapped.
#include "termkit/widgets.h"

namespace termkit {

void Paragraph::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.is_empty()) return;
  if (block) {
    block->render(area, buf);
    area = block->inner(area);
    if (area.is_empty()) return;
  }
  buf.set_style(area, style);
  const size_t rows = std::min<size_t>(lines.size(), area.height);
  for (size_t i = 0; i < rows; ++i)
    buf.set_line(area.x, static_cast<uint16_t>(area.y + i), lines[i], area.width);
}

}  // namespace termkit
