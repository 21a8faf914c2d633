// The frame diff: only changed cells, style escapes only on change, wide
// glyphs, and the headless Terminal's synchronized-output frame.
#include <gtest/gtest.h>

#include "termkit/termkit.h"

using namespace termkit;

namespace {
std::string diff(const Buffer& a, const Buffer& b) {
  std::string out;
  diff_buffers(a, b, out);
  return out;
}
}  // namespace

TEST(Diff, WritesOnlyChangedCells) {
  Buffer a(Rect{0, 0, 10, 3}), b(Rect{0, 0, 10, 3});
  EXPECT_EQ(diff(a, b), "");
  b.set_string(2, 1, "hi", Style{});
  EXPECT_EQ(diff(a, b), "\x1b[2;3Hhi");
  b.set_string(7, 1, "x", Style{});  // same row further right: a relative move
  EXPECT_EQ(diff(a, b), "\x1b[2;3Hhi\x1b[3Cx");
  b.set_string(0, 2, "y", Style{});
  EXPECT_EQ(diff(a, b), "\x1b[2;3Hhi\x1b[3Cx\x1b[3;1Hy");
}

TEST(Diff, EmitsStyleEscapesOnlyWhenTheStyleChanges) {
  Buffer a(Rect{0, 0, 8, 1}), b(Rect{0, 0, 8, 1});
  b.set_string(0, 0, "ab", Style{}.fg(color::CYAN).bold());
  b.set_string(2, 0, "c", Style{}.fg(Color::rgb(10, 200, 255)).bg(color::DARK_GRAY).bold());
  b.set_string(3, 0, "d", Style{});
  b.set_string(4, 0, "e", Style{}.fg(color::WHITE));
  EXPECT_EQ(diff(a, b),
            "\x1b[1;1H\x1b[1;38;5;6mab"
            "\x1b[38;2;10;200;255;48;5;8mc"
            "\x1b[0md"
            "\x1b[38;5;15me"
            "\x1b[0m");
  // A cell whose style alone changed is rewritten.
  Buffer c = b;
  c.at(3, 0).fg = color::RED;
  EXPECT_EQ(diff(b, c), "\x1b[1;4H\x1b[38;5;1md\x1b[0m");
}

TEST(Diff, HandlesWideGlyphs) {
  Buffer a(Rect{0, 0, 4, 1}), b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "中x", Style{});
  EXPECT_EQ(diff(a, b), "\x1b[1;1H中x");
  // Replacing the wide glyph by two narrow ones rewrites both cells it covered.
  Buffer c(Rect{0, 0, 4, 1});
  c.set_string(0, 0, "ab", Style{});
  c.set_string(2, 0, "x", Style{});
  EXPECT_EQ(diff(b, c), "\x1b[1;1Hab");
}

TEST(Terminal, DrawsFramesWrappedInSynchronizedOutput) {
  Terminal t = Terminal::headless(6, 2);
  ASSERT_TRUE(t.draw([](Buffer& b) { b.set_string(0, 0, "abc", Style{}); }));
  const std::string first = t.last_frame();
  EXPECT_EQ(first.rfind("\x1b[?2026h\x1b[0m\x1b[?25l\x1b[2J", 0), 0u);  // full repaint first
  EXPECT_TRUE(first.ends_with("abc\x1b[?2026l"));

  ASSERT_TRUE(t.draw([](Buffer& b) { b.set_string(0, 0, "abd", Style{}); }));
  EXPECT_EQ(t.last_frame(), "\x1b[?2026h\x1b[1;3Hd\x1b[?2026l");

  ASSERT_TRUE(t.draw([](Buffer& b) { b.set_string(0, 0, "abd", Style{}); }));
  EXPECT_EQ(t.last_frame(), "");  // nothing changed: nothing written

  t.invalidate();
  ASSERT_TRUE(t.draw([](Buffer& b) { b.set_string(0, 0, "abd", Style{}); }));
  EXPECT_NE(t.last_frame().find("\x1b[2J"), std::string::npos);
}
