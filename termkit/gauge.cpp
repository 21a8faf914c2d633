// Gauge: a whole-cell bar with a centred label.
#include <string>

#include "termkit/widgets.h"

namespace termkit {

void Gauge::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.is_empty()) return;
  if (block) {
    block->render(area, buf);
    area = block->inner(area);
    if (area.is_empty()) return;
  }
  buf.set_style(area, style);
  buf.set_style(area, gauge_style);
  const uint16_t pct = std::min<uint16_t>(percent, 100);
  const auto end = static_cast<uint16_t>(area.x + (uint32_t{area.width} * pct + 50) / 100);

  char digits[8];
  std::string_view text;
  if (label) {
    text = *label;
  } else {
    const std::string s = std::to_string(pct) + "%";
    std::copy(s.begin(), s.end(), digits);
    text = std::string_view(digits, s.size());
  }
  // A label that does not fit whole is left out: a cut "100%" would read "10".
  const size_t label_w = text_width(text) <= area.width ? text_width(text) : 0;
  const auto label_x = static_cast<uint16_t>(area.x + (area.width - label_w) / 2);
  const auto label_y = static_cast<uint16_t>(area.y + area.height / 2);

  // Under the label the filled part swaps its colours so the text stays
  // readable on the bar.
  const Color bar = (gauge_style.set & Style::FG) ? gauge_style.fg_color : Color::reset();
  const Color back = (gauge_style.set & Style::BG) ? gauge_style.bg_color : Color::reset();
  for (uint16_t y = area.y; y < area.bottom(); ++y) {
    for (uint16_t x = area.x; x < end; ++x) {
      if (y == label_y && x >= label_x && x < label_x + label_w)
        buf.set_char(x, y, ' ', Style{}.fg(back).bg(bar));
      else
        buf.set_char(x, y, U'█', Style{}.fg(bar).bg(back));
    }
  }
  buf.set_stringn(label_x, label_y, text, label_w, Style{});
}

}  // namespace termkit
