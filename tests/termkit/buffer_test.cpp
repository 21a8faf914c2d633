// Buffer writes: clipping, wide glyphs, sanitising; and the layout solver.
#include <gtest/gtest.h>

#include "termkit/termkit.h"

using namespace termkit;

TEST(Rect, ArithmeticSaturates) {
  const Rect r{65530, 65530, 100, 100};
  EXPECT_EQ(r.right(), 65535);
  EXPECT_EQ(r.bottom(), 65535);
  EXPECT_TRUE((Rect{1, 1, 1, 5}.inner(1, 0).is_empty()));
  EXPECT_EQ((Rect{2, 3, 10, 6}.inner(1, 1)), (Rect{3, 4, 8, 4}));
  EXPECT_TRUE((Rect{0, 0, 5, 5}.intersection(Rect{10, 10, 3, 3})).is_empty());
  EXPECT_EQ((Rect{0, 0, 5, 5}.intersection(Rect{3, 2, 10, 10})), (Rect{3, 2, 2, 3}));
}

TEST(Buffer, ClipsTextAtTheEdges) {
  Buffer b(Rect{0, 0, 5, 2});
  EXPECT_EQ(b.set_string(2, 0, "abcdef", Style{}), 5);
  EXPECT_EQ(b.row_text(0), "  abc");
  b.set_string(0, 5, "x", Style{});   // below: ignored
  b.set_string(9, 1, "x", Style{});   // right of it: ignored
  EXPECT_EQ(b.set_stringn(0, 1, "hello", 2, Style{}), 2);
  EXPECT_EQ(b.row_text(1), "he   ");
}

TEST(Buffer, WideGlyphsOwnTheNextCell) {
  Buffer b(Rect{0, 0, 6, 1});
  EXPECT_EQ(b.set_string(0, 0, "⏳中a", Style{}), 5);
  EXPECT_EQ(b.at(0, 0).width, 2);
  EXPECT_EQ(b.at(1, 0).width, 0);
  EXPECT_EQ(b.at(2, 0).symbol(), "中");
  EXPECT_EQ(b.row_text(0), "⏳中a ");

  // A wide glyph that would straddle the right edge is not drawn.
  Buffer n(Rect{0, 0, 3, 1});
  EXPECT_EQ(n.set_string(0, 0, "a中中", Style{}), 3);
  EXPECT_EQ(n.row_text(0), "a中");
  EXPECT_EQ(n.set_string(2, 0, "中", Style{}), 2);  // one column left: not drawn, nothing changed
  EXPECT_EQ(n.row_text(0), "a中");

  // Writing over either half of a wide glyph leaves no half glyph behind.
  Buffer h(Rect{0, 0, 4, 1});
  h.set_string(0, 0, "中中", Style{});
  h.set_string(1, 0, "x", Style{});
  EXPECT_EQ(h.row_text(0), " x中");
  h.set_string(2, 0, "y", Style{});
  EXPECT_EQ(h.row_text(0), " xy ");
}

TEST(Buffer, ControlCharactersNeverReachACell) {
  Buffer b(Rect{0, 0, 12, 1});
  // ESC, BEL, DEL, a C1 CSI (U+009B), and broken UTF-8.
  b.set_string(0, 0, "a\x1b[31m\x07\x7f\xc2\x9bz\xff", Style{});
  EXPECT_EQ(b.row_text(0), "a\uFFFD[31m\uFFFD\uFFFD\uFFFDz\uFFFD ");
  b.set_char(0, 0, U'\n', Style{});
  EXPECT_EQ(b.at(0, 0).symbol(), "\uFFFD");
  for (const auto& c : b.cells())
    for (unsigned char ch : c.symbol()) EXPECT_FALSE(ch < 0x20 || ch == 0x7f);
}

TEST(Buffer, ZeroWidthMarksJoinThePreviousGlyph) {
  Buffer b(Rect{0, 0, 3, 1});
  EXPECT_EQ(b.set_string(0, 0, "e\u0301x", Style{}), 2);
  EXPECT_EQ(b.at(0, 0).symbol(), "e\u0301");
  EXPECT_EQ(text_width("e\u0301x"), 2u);
}

TEST(Buffer, StylesPatchOnlyWhatTheySet) {
  Buffer b(Rect{0, 0, 3, 1});
  b.set_style(b.area(), Style{}.fg(color::CYAN).bg(color::BLUE));
  b.set_string(0, 0, "ab", Style{}.fg(color::RED));
  EXPECT_EQ(b.at(0, 0).fg, color::RED);
  EXPECT_EQ(b.at(0, 0).bg, color::BLUE);
  EXPECT_EQ(b.at(2, 0).fg, color::CYAN);
}

TEST(Text, CutKeepsCharactersWhole) {
  EXPECT_EQ(cut_utf8("abc", 5), "abc");
  EXPECT_EQ(cut_utf8("abc", 2), "ab");
  EXPECT_EQ(cut_utf8("aé", 2), "a");  // é is two bytes
  EXPECT_EQ(cut_utf8("中x", 1), "");
  EXPECT_EQ(cut_utf8("中x", 3), "中");
}

TEST(Layout, SolvesConstraints) {
  struct Case {
    std::vector<Constraint> c;
    uint16_t total;
    std::vector<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {{Length(1), Min(1), Length(3)}, 48, {1, 44, 3}},
      {{Percentage(50), Percentage(50)}, 80, {40, 40}},
      {{Percentage(50), Percentage(50)}, 81, {40, 41}},        // the odd cell goes last
      {{Length(3), Min(1)}, 10, {3, 7}},
      {{Min(1), Min(1), Length(2)}, 9, {4, 3, 2}},            // Min share the room
      {{Length(1), Length(1), Length(2), Length(0), Length(1)}, 4, {1, 1, 1, 0, 1}},  // over-fill: largest shrinks
      {{Length(1), Min(1), Length(3)}, 3, {1, 1, 1}},
      {{Length(10), Length(10)}, 5, {3, 2}},                   // on a tie the later one gives first
      {{Length(5), Min(2)}, 0, {0, 0}},
      {{Length(2), Length(2)}, 10, {2, 8}},                    // no Min: the last takes the rest
  };
  for (const auto& k : cases) {
    std::vector<uint16_t> got(k.c.size());
    solve_sizes(k.c.data(), k.c.size(), k.total, got.data());
    EXPECT_EQ(got, k.want) << "total " << k.total;
  }
  const auto rects = Layout::horizontal({Length(3), Min(1)}).split(Rect{5, 2, 20, 4});
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (Rect{5, 2, 3, 4}));
  EXPECT_EQ(rects[1], (Rect{8, 2, 17, 4}));
}
