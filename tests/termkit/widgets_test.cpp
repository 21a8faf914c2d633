// Widgets rendered into buffers, compared with expected lines.
#include <gtest/gtest.h>

#include "termkit/termkit.h"

using namespace termkit;

namespace {
// Walks the buffer's own coordinates, up to but not including bottom(). Trailing blanks stay, so
// expected lines need the full width.
std::vector<std::string> rows(const Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) out.push_back(b.row_text(y));
  return out;
}
}  // namespace

TEST(Block, DrawsBordersAndCutsTheTitle) {
  Buffer b(Rect{0, 0, 8, 3});
  // Eight columns less two corners leave six for the title, so " Title long " is cut to " Title".
  Block{}.with_title(Line(" Title long ")).with_border_style(Style{}.fg(color::YELLOW)).render(b.area(), b);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"┌ Title┐", "│      │", "└──────┘"}));
  EXPECT_EQ(b.at(0, 0).fg, color::YELLOW);
  EXPECT_EQ(b.at(2, 0).fg, Color::reset());  // the title keeps its own style

  // Without TOP no row is set aside for it: the sides start in the first row.
  Buffer s(Rect{0, 0, 4, 2});
  Block{}.with_borders(LEFT | RIGHT | BOTTOM).render(s.area(), s);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"│  │", "└──┘"}));
  EXPECT_EQ(Block{}.with_borders(TOP).inner(Rect{0, 0, 10, 3}), (Rect{0, 1, 10, 2}));
}

TEST(Widgets, RenderNothingOutsideTheBuffer) {
  Buffer b(Rect{0, 0, 4, 2});
  Block{}.render(Rect{10, 10, 5, 5}, b);
  Paragraph p;
  p.lines.emplace_back("xyz");
  p.render(Rect{0, 0, 0, 2}, b);
  Gauge g;
  g.percent = 50;
  g.render(Rect{2, 1, 10, 10}, b);  // clipped to 2x1
  EXPECT_EQ(rows(b), (std::vector<std::string>{"    ", "  █ "}));  // half filled; "50%" does not fit: left out
}

TEST(Paragraph, CutsAtTheEdgesWithoutWrapping) {
  Buffer b(Rect{0, 0, 5, 2});
  Paragraph p;
  // The spans make seven cells for a width of five, so "fg" is lost; the third line has no row
  // left.
  p.lines = {Line(std::vector<Span>{Span("ab", Style{}.fg(color::RED)), Span("cdefg")}), Line("1"), Line("2")};
  p.render(b.area(), b);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"abcde", "1    "}));
  EXPECT_EQ(b.at(1, 0).fg, color::RED);
  EXPECT_EQ(b.at(2, 0).fg, Color::reset());
}

TEST(Gauge, FillsWholeCellsWithACentredLabel) {
  Buffer b(Rect{0, 0, 10, 1});
  Gauge g;
  g.percent = 50;
  g.gauge_style = Style{}.fg(color::CYAN);
  g.render(b.area(), b);
  // Five of ten cells are filled. The label is three wide and starts at (10 - 3) / 2 = 3, so cells
  // 3 and 4 lie over the filled part and cell 5 over the empty one.
  EXPECT_EQ(b.row_text(0), "███50%    ");
  EXPECT_EQ(b.at(0, 0).fg, color::CYAN);
  EXPECT_EQ(b.at(3, 0).bg, color::CYAN);  // label over the filled part: colours swapped
  EXPECT_EQ(b.at(3, 0).fg, Color::reset());
  EXPECT_EQ(b.at(5, 0).fg, color::CYAN);  // label over the empty part
  g.percent = 0;
  b.reset();
  g.render(b.area(), b);
  EXPECT_EQ(b.row_text(0), "    0%    ");
}

TEST(List, CorrectsItsStateWhileRendering) {
  List l;
  for (int i = 0; i < 6; ++i) l.items.emplace_back("item" + std::to_string(i));
  l.highlight_style = Style{}.bg(color::DARK_GRAY).bold();
  Buffer b(Rect{0, 0, 8, 3});

  ListState s;
  // In a window of three rows, item 4 comes into view once the offset is 4 - 3 + 1 = 2.
  s.selected = 4;
  l.render(b.area(), b, s);
  EXPECT_EQ(s.offset, 2u);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"  item2 ", "  item3 ", "▶ item4 "}));
  // The text ends at cell 6; the highlight still reaches the last column.
  EXPECT_EQ(b.at(7, 2).bg, color::DARK_GRAY);
  EXPECT_TRUE(b.at(3, 2).bold);
  EXPECT_FALSE(b.at(3, 1).bold);

  s.selected = 0;  // above the window: the offset follows it up
  l.render(b.area(), b, s);
  EXPECT_EQ(s.offset, 0u);

  s.selected = 99;  // past the end: the last row
  l.render(b.area(), b, s);
  EXPECT_EQ(s.selected, 5u);
  EXPECT_EQ(s.offset, 3u);

  s.selected.reset();  // nothing selected: no indent
  s.offset = 0;
  b.reset();
  l.render(b.area(), b, s);
  EXPECT_EQ(b.row_text(0), "item0   ");

  // With no items there is no valid index, so the selection is dropped and the offset returns to
  // 0.
  List empty;
  s.selected = 2;
  s.offset = 4;
  empty.render(b.area(), b, s);
  EXPECT_FALSE(s.selected);
  EXPECT_EQ(s.offset, 0u);
}

TEST(Clear, BlanksCellsAndHalvedWideGlyphs) {
  Buffer b(Rect{0, 0, 6, 1});
  // The wide glyphs take cells 1-2 and 4-5, and Clear covers 2 to 4. Cells 1 and 5 must go blank
  // too, as half a glyph cannot be shown.
  b.set_string(0, 0, "a中b中", Style{}.fg(color::RED));
  Clear{}.render(Rect{2, 0, 3, 1}, b);  // cuts both wide glyphs in half
  EXPECT_EQ(b.row_text(0), "a     ");
  EXPECT_EQ(b.at(3, 0).fg, Color::reset());
}
