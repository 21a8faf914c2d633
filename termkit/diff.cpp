// diff_buffers: the bytes that turn one frame into the next.
#include <charconv>

#include "termkit/terminal.h"

namespace termkit {
namespace {

void append_num(std::string& out, unsigned v) {
  char tmp[12];
  const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

struct Pen {
  Color fg{}, bg{};
  bool bold = false;
  bool operator==(const Pen&) const = default;
};

void append_color(std::string& out, const Color& c, bool fg) {
  switch (c.kind) {
    case Color::Kind::Default:
      out += fg ? "39" : "49";
      break;
    case Color::Kind::Indexed:
      out += fg ? "38;5;" : "48;5;";
      append_num(out, c.index());
      break;
    case Color::Kind::Rgb:
      out += fg ? "38;2;" : "48;2;";
      append_num(out, c.r);
      out += ';';
      append_num(out, c.g);
      out += ';';
      append_num(out, c.b);
      break;
  }
}

// One SGR sequence taking the terminal from `from` to `to` (they differ).
void append_sgr(std::string& out, Pen from, const Pen& to) {
  out += "\x1b[";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ';';
    first = false;
  };
  if (from.bold && !to.bold) {
    // Bold has no portable "off" that leaves colours alone: start from plain.
    sep();
    out += '0';
    from = Pen{};
  }
  if (to.bold && !from.bold) {
    sep();
    out += '1';
  }
  if (!(from.fg == to.fg)) {
    sep();
    append_color(out, to.fg, true);
  }
  if (!(from.bg == to.bg)) {
    sep();
    append_color(out, to.bg, false);
  }
  if (first) out += '0';  // only reached when `to` is plain after a reset
  out += 'm';
}

void append_move(std::string& out, unsigned x, unsigned y, unsigned cur_x, unsigned cur_y) {
  if (y == cur_y && x > cur_x && cur_x != UINT32_MAX) {
    out += "\x1b[";
    if (x - cur_x > 1) append_num(out, x - cur_x);
    out += 'C';
    return;
  }
  out += "\x1b[";
  append_num(out, y + 1);
  out += ';';
  append_num(out, x + 1);
  out += 'H';
}

}  // namespace

void diff_buffers(const Buffer& prev, const Buffer& next, std::string& out) {
  const Rect area = next.area();
  const auto& a = prev.cells();
  const auto& b = next.cells();
  const bool comparable = prev.area() == area;
  const Cell blank{};
  Pen pen{};
  unsigned cur_x = UINT32_MAX, cur_y = UINT32_MAX;
  size_t invalidated = 0, to_skip = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const Cell& c = b[i];
    const Cell& p = comparable ? a[i] : blank;
    if ((!(c == p) || invalidated > 0) && to_skip == 0 && c.width != 0) {
      const unsigned x = area.x + unsigned(i % area.width), y = area.y + unsigned(i / area.width);
      if (x != cur_x || y != cur_y) append_move(out, x, y, cur_x, cur_y);
      const Pen want{c.fg, c.bg, c.bold};
      if (!(want == pen)) {
        append_sgr(out, pen, want);
        pen = want;
      }
      out.append(c.sym, c.len);
      cur_x = x + c.width;
      cur_y = y;
    }
    // A wide glyph covers the next cell; a cell that held one leaves its
    // neighbour to be rewritten.
    to_skip = c.width > 1 ? size_t(c.width - 1) : (to_skip > 0 ? to_skip - 1 : 0);
    const size_t affected = std::max<size_t>(c.width, p.width);
    invalidated = std::max(affected, invalidated);
    invalidated = invalidated > 0 ? invalidated - 1 : 0;
    if (i % area.width == size_t(area.width - 1)) {
      to_skip = 0;
      invalidated = 0;
    }
  }
  if (!(pen == Pen{})) out += "\x1b[0m";
}

}  // namespace termkit
