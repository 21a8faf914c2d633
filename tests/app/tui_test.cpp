// draw_base rendered into a buffer and compared with expected lines and styles.
#include "tui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tavrin;
using termkit::Buffer;
using termkit::Color;
using termkit::Rect;
namespace color = termkit::color;

namespace {

std::array<Deck, DECK_COUNT> fresh_decks() {
  std::array<Deck, DECK_COUNT> d;
  for (size_t i = 0; i < DECK_COUNT; ++i) d[i].id = deck_at(i);
  return d;
}

Buffer render(const std::array<Deck, DECK_COUNT>& decks, uint16_t w, uint16_t h, size_t focused = 0,
              std::optional<DeckId> master = std::nullopt) {
  Buffer b(Rect{0, 0, w, h});
  draw_base(b, decks, focused, master, b.area());
  return b;
}

// The text of cells [x, x + n) of row y.
std::string cells(const Buffer& b, uint16_t x, uint16_t y, uint16_t n) {
  std::string s;
  for (uint16_t i = x; i < x + n && i < b.area().right(); ++i)
    if (b.at(i, y).width != 0) s += b.at(i, y).symbol();
  return s;
}

// At 100x30 each panel is 50x13: deck A's border at (0,1); inside, the meters
// take columns 1-3 (labels on row 12) and the content starts at column 4,
// rows 2..12: time 2, gauge 3, parameters 4-6, waveform 7-11 (45 columns),
// volume 12.
constexpr uint16_t W = 100, H = 30;
constexpr uint16_t CX = 4, WAVE_TOP = 7, WAVE_BOTTOM = 11, WAVE_W = 45, VOL_Y = 12;

constexpr uint32_t RATE = 44100;

}  // namespace

TEST(DrawBase, EmptyScreenLayout) {
  const Buffer b = render(fresh_decks(), W, H);
  // The DSP chain does not fit whole in 100 columns: it goes, rather than being cut.
  EXPECT_EQ(b.row_text(0), " ♫ tavrin  OSC :9000 → :9001" + std::string(72, ' '));
  EXPECT_TRUE(render(fresh_decks(), 120, H).row_text(0).starts_with(
      " ♫ tavrin  OSC :9000 → :9001  in-proc DSP: rubberband(pitch+tempo) → biquad(cutoff) → schroeder(reverb)   "));
  EXPECT_EQ(b.at(1, 0).fg, color::CYAN);
  EXPECT_TRUE(b.at(1, 0).bold);
  EXPECT_EQ(b.at(12, 0).fg, color::GRAY);
  // Panels in keyboard order: A S on top, Z X below.
  EXPECT_EQ(cells(b, 0, 1, 22), "┌ Deck A ⏹ [no track]─");
  EXPECT_EQ(cells(b, 50, 1, 22), "┌ Deck S ⏹ [no track]─");
  EXPECT_EQ(cells(b, 0, 14, 22), "┌ Deck Z ⏹ [no track]─");
  EXPECT_EQ(cells(b, 50, 14, 22), "┌ Deck X ⏹ [no track]─");
  EXPECT_EQ(cells(b, 0, 2, 22), "│   00:00  /  -00:00  ");
  EXPECT_EQ(b.at(CX, 2).fg, color::CYAN);
  EXPECT_TRUE(b.at(CX, 2).bold);
  EXPECT_EQ(b.at(CX + 6, 2).fg, color::DARK_GRAY);
  EXPECT_EQ(b.at(CX + 10, 2).fg, color::WHITE);
  EXPECT_EQ(cells(b, CX, 3, WAVE_W), std::string(21, ' ') + "0%" + std::string(22, ' '));
  EXPECT_EQ(cells(b, CX, 4, WAVE_W), "PTCH +0.0st           TMPO 1.00×             ");
  EXPECT_EQ(cells(b, CX, 5, WAVE_W), "CTOF flat             REVB 0%                ");
  EXPECT_EQ(b.at(CX, 5).fg, color::GRAY);
  EXPECT_EQ(cells(b, 1, VOL_Y, 12), "VLRVOL  80% ");
  EXPECT_EQ(b.at(CX, VOL_Y).fg, color::WHITE);
  // The waveform: blank braille, the playhead at the left end of the bottom row.
  for (uint16_t y = WAVE_TOP; y < WAVE_BOTTOM; ++y) EXPECT_EQ(cells(b, CX, y, WAVE_W), [] {
      std::string s;
      for (int i = 0; i < WAVE_W; ++i) s += "⠀";
      return s;
    }()) << "row " << y;
  EXPECT_EQ(b.at(CX, WAVE_BOTTOM).symbol(), "┃");
  EXPECT_EQ(b.at(CX, WAVE_BOTTOM).fg, color::WHITE);
  EXPECT_EQ(b.at(CX, WAVE_TOP).fg, color::WHITE);
  EXPECT_EQ(b.at(CX + 1, WAVE_TOP).fg, color::DARK_GRAY);  // right of the playhead: dimmed
  // Volume 0.8 fills 8 of the 10 cells above the "V" label, in yellow.
  EXPECT_EQ(b.at(1, VOL_Y).symbol(), "V");
  EXPECT_EQ(b.at(1, VOL_Y).fg, color::GRAY);
  EXPECT_EQ(b.at(1, 4).symbol(), "█");
  EXPECT_EQ(b.at(1, 3).symbol(), " ");
  EXPECT_EQ(b.at(1, 4).fg, color::YELLOW);
  EXPECT_EQ(b.at(2, 11).symbol(), " ");  // silent L meter
  // Borders: the focused deck in its colour and bold, the others dark gray.
  EXPECT_EQ(b.at(0, 1).fg, color::CYAN);
  EXPECT_TRUE(b.at(0, 1).bold);
  EXPECT_EQ(b.at(2, 1).fg, Color::reset());  // the title has no colour of its own
  EXPECT_EQ(b.at(50, 1).fg, color::DARK_GRAY);
  EXPECT_FALSE(b.at(50, 1).bold);
  // Help footer.
  EXPECT_EQ(b.row_text(27), std::string([] {
              std::string s;
              for (int i = 0; i < W; ++i) s += "─";
              return s;
            }()));
  EXPECT_EQ(b.row_text(28), " Load: [Shift+A/S/Z/X]   Play/Pause: [Space]   No sync: [P]   Stop: [Enter]   Quit: [q]" +
                                std::string(13, ' '));
  EXPECT_TRUE(render(fresh_decks(), 120, H)
                  .row_text(28)
                  .starts_with(" Focus: [a] [s] [z] [x]   Load: [Shift+A/S/Z/X]   Play/Pause: [Space]   No sync: [P]   "
                               "Stop: [Enter]   Quit: "
                               "[q]  "));
  EXPECT_EQ(b.row_text(29),
            " Fader: [↑/↓]   Pitch: [[/]]   Tempo: [,/.]   Cutoff: [-/=]   Reverb: [o/p]   Cue: [c] set [v] goto ");
  EXPECT_EQ(b.at(1, 28).fg, color::GRAY);
  EXPECT_EQ(b.at(8, 28).fg, color::WHITE);
  EXPECT_TRUE(b.at(8, 28).bold);
  EXPECT_EQ(b.at(87, 29).symbol(), "s");
  EXPECT_EQ(b.at(87, 29).fg, Color::reset());  // "set" and "goto" have no colour of their own
  EXPECT_EQ(b.at(95, 29).fg, Color::reset());
}

TEST(DrawBase, TitleForms) {
  struct Case {
    uint16_t width;  // screen width; panels are half of it
    std::optional<std::string> name;
    std::optional<float> bpm;
    float tempo;
    PlayState state;
    bool master;
    std::string want;
  };
  const std::string long_name = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
  const std::vector<Case> cases = {
      {100, "Song", 128.0f, 1.0f, PlayState::Playing, false, " Deck A ▶ Song 128.0 BPM "},
      {100, "Song", 128.0f, 1.05f, PlayState::Paused, false, " Deck A ⏸ Song 128.0 (×1.050 = 134.4) "},
      {100, "Song", 128.0f, 1.0005f, PlayState::Stopped, false, " Deck A ⏹ Song 128.0 BPM "},
      // Fine steps: the ratio shows from a thousandth off one.
      {100, "Song", 128.0f, 1.001f, PlayState::Playing, false, " Deck A ▶ Song 128.0 (×1.001 = 128.1) "},
      {100, "Song", 128.0f, 0.999f, PlayState::Playing, false, " Deck A ▶ Song 128.0 (×0.999 = 127.9) "},
      {100, "Song", std::nullopt, 1.5f, PlayState::Armed, true, " ★ Deck A ⏳ Song"},
      // Panel 50 wide: names up to 22 bytes stay whole, longer ones keep 21 bytes and "…".
      {100, long_name, std::nullopt, 1.0f, PlayState::Stopped, false, " Deck A ⏹ 0123456789abcdefghijk…"},
      {100, long_name.substr(0, 22), std::nullopt, 1.0f, PlayState::Stopped, false,
       " Deck A ⏹ 0123456789abcdefghijkl"},
      // A cut never splits a character: "é" is two bytes.
      {100, "aaaaaaaaaaaaaaaaaaaaéé", std::nullopt, 1.0f, PlayState::Stopped, false,
       " Deck A ⏹ aaaaaaaaaaaaaaaaaaaa…"},
      // Panels of 28 columns or fewer show only "…".
      {56, std::nullopt, std::nullopt, 1.0f, PlayState::Stopped, false, " Deck A ⏹ …"},
      {58, "abc", std::nullopt, 1.0f, PlayState::Stopped, false, " Deck A ⏹ …"},   // L = 1
      {60, "abc", std::nullopt, 1.0f, PlayState::Stopped, false, " Deck A ⏹ a…"},  // L = 2
  };
  for (const auto& c : cases) {
    auto decks = fresh_decks();
    decks[0].name = c.name;
    decks[0].bpm = c.bpm;
    decks[0].tempo = c.tempo;
    decks[0].play_state = c.state;
    const Buffer b = render(decks, c.width, H, 1, c.master ? std::optional(DeckId::A) : std::nullopt);
    const std::string top = cells(b, 1, 1, uint16_t(c.width / 2 - 2));
    EXPECT_EQ(top.substr(0, c.want.size()), c.want) << c.want;
    EXPECT_EQ(top.substr(c.want.size(), 3), "─") << c.want;
  }
}

TEST(DrawBase, TrackTextCannotReachTheTerminalAsControls) {
  auto decks = fresh_decks();
  decks[0].name = "a\x1b]0;pwned\x07\x9b" "2J";
  decks[0].artist = "x\ny";
  const Buffer b = render(decks, W, H);
  EXPECT_EQ(cells(b, 1, 1, 24), " Deck A ⏹ a\uFFFD]0;pwned\uFFFD\uFFFD2J");
  EXPECT_EQ(cells(b, CX, 4, 3), "x\uFFFDy");
  for (const auto& cell : b.cells())
    for (unsigned char ch : cell.symbol()) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
}

TEST(DrawBase, ParameterTextsAndColours) {
  struct Case {
    float pitch, tempo, cutoff, reverb;
    std::string line2, line3;
    Color pitch_c, tempo_c, cutoff_c, reverb_c;
  };
  const Color Y = color::YELLOW, G = color::GRAY;
  const std::vector<Case> cases = {
      {0.04f, 1.0004f, 0.01f, 0.01f, "PTCH +0.0st           TMPO 1.00×", "CTOF flat             REVB 1%", G, G, G, G},
      {0.0f, 1.004f, 0.0f, 0.0f, "PTCH +0.0st           TMPO 1.004×", "CTOF flat             REVB 0%", G, Y, G, G},
      {0.0f, 0.995f, 0.0f, 0.0f, "PTCH +0.0st           TMPO 0.995×", "CTOF flat             REVB 0%", G, Y, G, G},
      {-12.0f, 0.5f, 1.0f, 1.0f, "PTCH -12.0st          TMPO 0.50×", "CTOF HP 4000Hz (+100%) REVB 100%", Y, Y, Y, Y},
      {0.5f, 2.0f, -1.0f, 0.02f, "PTCH +0.5st           TMPO 2.00×", "CTOF LP 120Hz (-100%) REVB 2%", Y, Y, Y, Y},
      {0.0f, 1.0f, 0.02f, 0.0f, "PTCH +0.0st           TMPO 1.00×", "CTOF HP 22Hz (+2%)    REVB 0%", G, G, Y, G},
      {0.0f, 1.0f, -0.5f, 0.0f, "PTCH +0.0st           TMPO 1.00×", "CTOF LP 1549Hz (-50%) REVB 0%", G, G, Y, G},
  };
  for (const auto& c : cases) {
    auto decks = fresh_decks();
    decks[0].pitch = c.pitch;
    decks[0].tempo = c.tempo;
    decks[0].cutoff = c.cutoff;
    decks[0].reverb = c.reverb;
    const Buffer b = render(decks, W, H);
    EXPECT_EQ(cells(b, CX, 4, uint16_t(c.line2.size())).substr(0, c.line2.size()), c.line2);
    const std::string l3 = cells(b, CX, 5, WAVE_W);
    EXPECT_EQ(l3.substr(0, c.line3.size()), c.line3);
    EXPECT_EQ(b.at(CX, 4).fg, c.pitch_c) << c.line2;
    EXPECT_EQ(b.at(CX + 22, 4).fg, c.tempo_c) << c.line2;
    EXPECT_EQ(b.at(CX, 5).fg, c.cutoff_c) << c.line3;
    EXPECT_EQ(b.at(CX + 22, 5).fg, c.reverb_c) << c.line3;
  }
}

TEST(DrawBase, InfoLine) {
  struct Case {
    std::optional<std::string> artist, album;
    std::string want;  // empty: no info line, the parameters move up
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"Artist", std::nullopt, "Artist"},
      {"Artist", "", "Artist"},
      {std::nullopt, "Album", " — Album"},
      {"Artist", "Album", "Artist — Album"},
      {std::string(60, 'x'), std::nullopt, std::string(43, 'x') + "…"},  // row of 45: cut to 44 bytes
  };
  for (const auto& c : cases) {
    auto decks = fresh_decks();
    decks[0].artist = c.artist;
    decks[0].album = c.album;
    const Buffer b = render(decks, W, H);
    if (c.want.empty()) {
      EXPECT_EQ(cells(b, CX, 4, 4), "PTCH");
      continue;
    }
    EXPECT_EQ(cells(b, CX, 4, WAVE_W).substr(0, c.want.size()), c.want);
    EXPECT_EQ(b.at(CX, 4).fg, color::WHITE);
    EXPECT_EQ(cells(b, CX, 5, 4), "PTCH");
    EXPECT_EQ(cells(b, CX, 6, 4), "CTOF");
  }
}

TEST(DrawBase, MeterAndVolumeThresholds) {
  struct Case {
    float level;
    Color bar;
  };
  const std::vector<Case> cases = {
      {0.5f, color::CYAN}, {0.7f, color::CYAN}, {0.71f, color::YELLOW}, {0.9f, color::YELLOW}, {0.91f, color::RED}};
  for (const auto& c : cases) {
    auto decks = fresh_decks();
    decks[0].vu[0] = c.level;
    decks[0].vu[1] = c.level;
    decks[0].volume = c.level;
    const Buffer b = render(decks, W, H);
    EXPECT_EQ(b.at(2, 11).symbol(), "█") << c.level;
    EXPECT_EQ(b.at(2, 11).fg, c.bar) << c.level;
    EXPECT_EQ(b.at(3, 2).fg, c.bar) << c.level;  // the whole bar, filled or not
    EXPECT_EQ(b.at(1, 11).fg, c.bar == color::CYAN ? color::WHITE : c.bar) << c.level;
  }
  // Filled cells: level x 10, truncated; a full meter reaches the top row.
  auto decks = fresh_decks();
  decks[0].vu[0] = 1.0f;
  decks[0].vu[1] = 0.59f;  // 5.9 -> 5 cells
  decks[0].volume = -0.3f;
  Buffer b = render(decks, W, H);
  EXPECT_EQ(b.at(2, 2).symbol(), "█");
  EXPECT_EQ(b.at(3, 7).symbol(), "█");
  EXPECT_EQ(b.at(3, 6).symbol(), " ");
  EXPECT_EQ(b.at(1, 11).symbol(), " ");

  struct Vol {
    float volume;
    std::string text;
    Color c;
  };
  for (const auto& v : std::vector<Vol>{{0.10f, "VOL  10%", color::GRAY},
                                        {0.11f, "VOL  11%", color::WHITE},
                                        {0.0f, "VOL   0%", color::GRAY},
                                        {1.5f, "VOL 150%", color::WHITE}}) {
    decks[0].volume = v.volume;
    b = render(decks, W, H);
    EXPECT_EQ(cells(b, CX, VOL_Y, 8), v.text);
    EXPECT_EQ(b.at(CX, VOL_Y).fg, v.c) << v.text;
  }
}

TEST(DrawBase, TimesAndProgress) {
  auto decks = fresh_decks();
  decks[0].sample_rate = 48000;
  decks[0].total_frames = 48000ull * 3725;  // 62:05
  decks[0].position = 48000ull * 61 + 47999;  // 01:01.99
  Buffer b = render(decks, W, H);
  EXPECT_EQ(cells(b, CX, 2, 20), "01:01  /  -61:03    ");
  EXPECT_EQ(cells(b, CX, 3, WAVE_W).find("1%"), 21u);
  decks[0].position = decks[0].total_frames + 100;  // past the end
  b = render(decks, W, H);
  EXPECT_EQ(cells(b, CX, 2, 20), "62:05  /  -00:00    ");
  EXPECT_EQ(b.at(CX, 3).symbol(), "█");
  EXPECT_EQ(b.at(CX + WAVE_W - 1, 3).symbol(), "█");
  EXPECT_EQ(cells(b, CX + 20, 3, 4), "100%");
}

TEST(DrawBase, WaveformWindowColoursAndGlyphs) {
  auto decks = fresh_decks();
  Deck& d = decks[0];
  d.peaks.assign(3000, OverviewPoint{0.5f, 0.25f, 0.0f});  // about 4.6 minutes
  d.peaks[100] = OverviewPoint{0.72f, 0.0f, 0.0f};
  d.total_frames = 3000ull * 4096;
  d.position = RATE * 10;  // in the first 15 s: the window starts at the track start
  const WaveformWindow win = waveform_window(d.position, RATE, WAVE_W);
  EXPECT_EQ(win.points_per_column, 7);
  EXPECT_EQ(win.start, 0);
  EXPECT_EQ(win.playhead, 15);  // left of the centre
  const Buffer b = render(decks, W, H);
  const uint16_t ph = CX + 15;
  // m = 0.5 over five rows: two rows full, the middle one half (glyph 4 of 8).
  EXPECT_EQ(cells(b, CX, WAVE_TOP, 1), "⠀");
  EXPECT_EQ(cells(b, CX, WAVE_TOP + 1, 1), "⠀");
  EXPECT_EQ(cells(b, CX, WAVE_TOP + 2, 1), "⣤");
  EXPECT_EQ(cells(b, CX, WAVE_TOP + 3, 1), "⣿");
  EXPECT_EQ(cells(b, CX, WAVE_BOTTOM, 1), "⣿");
  // Column 14 holds points 98..104, among them point 100: per band maxima
  // (0.72, 0.25, 0); m = 0.72 fills 60 % of the second row (glyph 4 of 8).
  EXPECT_EQ(cells(b, CX + 14, WAVE_TOP + 1, 1), "⣤");
  EXPECT_EQ(cells(b, CX + 14, WAVE_TOP, 1), "⠀");
  EXPECT_EQ(b.at(CX + 14, WAVE_TOP).fg, Color::rgb(255, 88, 0));
  // Colours: red from the low band, green from the mid; dimmed right of the playhead.
  EXPECT_EQ(b.at(CX, WAVE_BOTTOM).fg, Color::rgb(255, 127, 0));
  EXPECT_EQ(b.at(ph, WAVE_BOTTOM).symbol(), "┃");
  EXPECT_EQ(b.at(ph, WAVE_BOTTOM).fg, color::WHITE);
  EXPECT_EQ(b.at(ph, WAVE_TOP + 3).symbol(), "⣿");
  EXPECT_EQ(b.at(ph, WAVE_TOP + 3).fg, color::WHITE);
  EXPECT_EQ(b.at(ph + 1, WAVE_BOTTOM).fg, Color::rgb(85, 42, 0));

  // A minute in: the window follows the position and the playhead sits near the centre.
  const WaveformWindow mid = waveform_window(RATE * 60, RATE, WAVE_W);
  EXPECT_EQ(mid.points_per_column, 7);
  EXPECT_EQ(mid.start, 483);
  EXPECT_EQ(mid.playhead, 23);
  // Past the end of the overview the columns are empty: the deck colour, dimmed
  // to dark gray right of the playhead.
  d.position = 3000ull * 4096 + RATE * 20;
  const Buffer e = render(decks, W, H);
  EXPECT_EQ(e.at(CX, WAVE_BOTTOM).fg, color::CYAN);
  EXPECT_EQ(e.at(CX, WAVE_BOTTOM).symbol(), "⠀");
  EXPECT_EQ(e.at(CX + WAVE_W - 1, WAVE_BOTTOM).fg, color::DARK_GRAY);
}

TEST(DrawBase, PlayheadAtTheWidthDrawsNoPlayhead) {
  Deck d;
  d.peaks.assign(100, OverviewPoint{0.1f, 0.2f, 0.5f});
  Buffer b(Rect{0, 0, 10, 2});
  draw_waveform(b, d, b.area(), WaveformWindow{1, 0, 10});
  for (uint16_t x = 0; x < 10; ++x) {
    EXPECT_EQ(b.at(x, 1).symbol(), "⣿");
    EXPECT_EQ(b.at(x, 1).fg, Color::rgb(51, 102, 255)) << x;  // nothing dimmed, nothing white
    EXPECT_EQ(b.at(x, 0).symbol(), "⠀");
    EXPECT_EQ(b.at(x, 0).fg, Color::rgb(51, 102, 255)) << x;
  }
}

TEST(DrawBase, BeatMarks) {
  auto decks = fresh_decks();
  Deck& d = decks[0];
  d.peaks.assign(3000, OverviewPoint{});
  d.position = RATE * 10;  // window start 0, 7 points (28672 frames) per column, playhead 15
  const uint64_t col = 7 * 4096;
  d.beats = {0, col * 3 + 5, col * 15 + 100, col * 44 + col - 1, col * 45, col * 60};
  Buffer b = render(decks, W, H);
  EXPECT_EQ(b.at(CX, WAVE_BOTTOM).symbol(), "¦");  // the first beat starts a bar
  EXPECT_EQ(b.at(CX, WAVE_BOTTOM).fg, color::WHITE);
  EXPECT_EQ(b.at(CX + 3, WAVE_BOTTOM).symbol(), "·");
  EXPECT_EQ(b.at(CX + 3, WAVE_BOTTOM).fg, color::WHITE);
  EXPECT_EQ(b.at(CX + 15, WAVE_BOTTOM).symbol(), "┃");  // the playhead wins
  EXPECT_EQ(b.at(CX + 44, WAVE_BOTTOM).symbol(), "·");
  EXPECT_EQ(b.at(CX + 1, WAVE_BOTTOM).symbol(), "⠀");
  EXPECT_EQ(b.at(CX + 3, WAVE_BOTTOM - 1).symbol(), "⠀");  // only the bottom row

  d.peaks.clear();  // no overview yet: no marks
  b = render(decks, W, H);
  EXPECT_EQ(b.at(CX + 3, WAVE_BOTTOM).symbol(), "⠀");
}

// Bar lines (every fourth beat from the first) read apart from the beats, and
// the cue hangs from the top row in the deck's colour, at the sizes people
// use. 120 BPM from 0.25 s; the play position at 10 s keeps the window at the
// track start. Deck A is cyan, deck Z (the panel below it) magenta.
TEST(DrawBase, BarLinesAndCueMarkAtEachSize) {
  struct Case {
    uint16_t w, h;
    uint16_t wave_top, wave_bottom;                        // deck A's waveform rows
    uint16_t panel_h;                                      // deck Z's rows are deck A's plus this
    uint16_t playhead;                                     // column of the waveform
    std::vector<std::pair<uint16_t, std::string>> bottom;  // column, mark
    uint16_t cue_col;
  };
  const std::vector<Case> cases = {
      // 95 columns of 3 points (12288 frames): one beat per column or none.
      {200, 60, 14, 26, 28, 35, {{0, "¦"}, {2, "·"}, {4, "·"}, {6, "·"}, {8, "¦"}, {34, "·"}, {36, "¦"}}, 17},
      // 35 columns of 9 points (36864 frames): a column with a bar and a
      // beat shows the bar.
      {80, 24, 6, 8, 10, 11, {{0, "¦"}, {1, "·"}, {2, "¦"}, {3, "·"}, {4, "·"}, {5, "¦"}}, 5},
  };
  for (const Case& c : cases) {
    auto decks = fresh_decks();
    for (size_t i : {0, 1}) {
      Deck& d = decks[i];
      d.peaks.assign(3000, OverviewPoint{0.5f, 0.5f, 0.5f});
      d.total_frames = 3000ull * 4096;
      d.position = RATE * 10;
      for (uint64_t k = 0; k < 200; ++k)
        d.beats.push_back(11025 + k * 22050);
      d.cue = RATE * 5;
    }
    const Buffer b = render(decks, c.w, c.h);
    const std::string size = fmt::format("{}x{}", c.w, c.h);
    for (size_t i : {0, 1}) {
      const auto dy = static_cast<uint16_t>(i == 0 ? 0 : c.panel_h);
      const uint16_t top = c.wave_top + dy, bottom = c.wave_bottom + dy;
      EXPECT_EQ(b.at(CX + c.playhead, bottom).symbol(), "┃") << size;
      for (const auto& [col, mark] : c.bottom) {
        const termkit::Cell& cell = b.at(uint16_t(CX + col), bottom);
        EXPECT_EQ(cell.symbol(), mark) << size << " column " << col;
        EXPECT_EQ(cell.fg, color::WHITE) << size << " column " << col;
        EXPECT_EQ(cell.bold, mark == "¦") << size << " column " << col << ": bars are bold, beats not";
      }
      EXPECT_EQ(b.at(CX + 1, bottom).symbol() == "⣿", c.w == 200) << size << ": a column without a beat";
      const termkit::Cell& cue = b.at(uint16_t(CX + c.cue_col), top);
      EXPECT_EQ(cue.symbol(), "▼") << size;
      EXPECT_EQ(cue.fg, deck_color(deck_at(i))) << size;
      EXPECT_TRUE(cue.bold) << size;
      size_t marks = 0;
      for (uint16_t x = 0; x < c.w; ++x)
        marks += b.at(x, top).symbol() == "▼";
      EXPECT_EQ(marks, 1u) << size << ": one cue, one mark";
      EXPECT_NE(b.at(uint16_t(CX + c.cue_col), bottom).symbol(), "▼") << size << ": only on the top row";
    }
  }
}

// Hot cues hang from the top row beside the cue, each as its number in the
// deck's colour; one at the cue's place shows its number. Same decks and
// window as above (the window starts at the track's start).
TEST(DrawBase, HotCueMarksAtEachSize) {
  struct Case {
    uint16_t w, h;
    uint16_t wave_top, panel_h, wave_w;
    std::string top;  // the marks on deck A's and Z's top rows, "." for anything else
  };
  // Columns of 12288 frames at 200x60, of 36864 at 80x24: hot cue 1 at 0,
  // 2 at 491520, 4 on the cue at 220500, 3 unset.
  const std::vector<Case> cases = {
      {200, 60, 14, 28, 95,
       "1................4......................2......................................................"},
      {80, 24, 6, 10, 35, "1....4.......2....................."},
  };
  for (const Case& c : cases) {
    auto decks = fresh_decks();
    for (size_t i : {0, 1}) {
      Deck& d = decks[i];
      d.peaks.assign(3000, OverviewPoint{0.5f, 0.5f, 0.5f});
      d.total_frames = 3000ull * 4096;
      d.position = RATE * 10;
      d.cue = RATE * 5;
      d.hot_cues = {0, 491520, std::nullopt, RATE * 5};
    }
    const Buffer b = render(decks, c.w, c.h);
    const std::string size = fmt::format("{}x{}", c.w, c.h);
    for (size_t i : {0, 1}) {
      const auto y = static_cast<uint16_t>(c.wave_top + (i == 0 ? 0 : c.panel_h));
      std::string marks;
      for (uint16_t x = CX; x < CX + c.wave_w; ++x) {
        const std::string sym(b.at(x, y).symbol());
        const bool mark = sym.size() == 1 && sym[0] >= '1' && sym[0] <= '4';
        marks += mark || sym == "▼" ? sym : ".";
        if (mark) {
          EXPECT_EQ(b.at(x, y).fg, deck_color(deck_at(i))) << size << " " << sym;
          EXPECT_TRUE(b.at(x, y).bold) << size << " " << sym;
        }
      }
      EXPECT_EQ(marks, c.top) << size << " deck " << i;
    }
  }
}

// Where the marks meet the playhead and the window's edge: the playhead's
// bottom cell stays, bars count from the track's first beat even when it is
// out of view, and a cue outside the window or on a deck without an overview
// is not marked.
TEST(DrawBase, MarksAtThePlayheadAndTheWindowEdge) {
  Deck d;
  d.id = DeckId::S;
  d.peaks.assign(100, OverviewPoint{0.1f, 0.2f, 0.5f});
  for (uint64_t k = 0; k < 40; ++k)
    d.beats.push_back(k * 4096);  // a beat per point
  struct Case {
    WaveformWindow window;
    uint16_t rows;
    std::optional<uint64_t> cue;
    std::string bottom_row, top_row;  // 10 columns
  };
  const std::vector<Case> cases = {
      // Beat 4 (a bar) falls on the playhead; the cue at the playhead is on the top row.
      {{1, 0, 4}, 2, 4 * 4096 + 100, "¦···┃···¦·", "⠀⠀⠀⠀▼⠀⠀⠀⠀⠀"},
      // The window starts at point 3: its first visible beat is beat 3, not a bar.
      {{1, 3, 10}, 2, std::nullopt, "·¦···¦···¦", "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀"},
      // A cue left or right of the window: no mark.
      {{1, 20, 10}, 2, 19 * 4096, "¦···¦···¦·", "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀"},
      {{1, 20, 10}, 2, 30 * 4096, "¦···¦···¦·", "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀"},
      // One row: the cue takes a beat's place, but not the playhead's.
      {{1, 0, 4}, 1, 1 * 4096, "¦▼··┃···¦·", "¦▼··┃···¦·"},
      {{1, 0, 3}, 1, 3 * 4096, "¦··┃¦···¦·", "¦··┃¦···¦·"},
  };
  for (const Case& c : cases) {
    d.cue = c.cue;
    Buffer b(Rect{0, 0, 10, c.rows});
    draw_waveform(b, d, b.area(), c.window);
    const auto bottom = static_cast<uint16_t>(c.rows - 1);
    // The marks only: the waveform's own braille reads as blank.
    const auto marks = [&](uint16_t y) {
      std::string out;
      for (uint16_t x = 0; x < 10; ++x) {
        const std::string sym(b.at(x, y).symbol());
        out += sym == "⣿" ? "⠀" : sym;
      }
      return out;
    };
    EXPECT_EQ(marks(bottom), c.bottom_row) << c.bottom_row;
    if (c.rows > 1) {
      EXPECT_EQ(marks(0), c.top_row) << c.bottom_row;
    }
    for (uint16_t x = 0; x < 10; ++x)
      if (b.at(x, 0).symbol() == "▼") {
        EXPECT_EQ(b.at(x, 0).fg, color::GREEN);
      }
  }
  d.peaks.clear();  // no overview: no marks at all, the cue neither
  d.cue = 4096;
  Buffer b(Rect{0, 0, 10, 2});
  draw_waveform(b, d, b.area(), WaveformWindow{1, 0, 4});
  EXPECT_EQ(b.at(1, 0).symbol(), "⠀");
  EXPECT_EQ(b.at(0, 1).symbol(), "⠀");
}

TEST(DrawBase, ShortPanelsShrinkThroughTheLayout) {
  // 16 rows: panels 6 high, inner 4 high; the parameter block gives way first.
  const Buffer b = render(fresh_decks(), W, 16);
  EXPECT_EQ(cells(b, CX, 2, 5), "00:00");
  EXPECT_EQ(cells(b, CX, 3, WAVE_W).find("0%"), 21u);
  EXPECT_EQ(cells(b, CX, 4, 4), "PTCH");
  EXPECT_EQ(cells(b, CX, 5, 8), "VOL  80%");
  EXPECT_EQ(cells(b, 1, 5, 3), "VLR");
}

// Smaller than the decks need, the screen says so and what it needs, rather
// than drawing some decks and dropping the others.
TEST(DrawBase, TooSmallSaysSoWithTheSizeNeeded) {
  struct Case {
    uint16_t w, h;
    uint16_t line;  // row of the first line of the notice
  };
  for (const Case c : {Case{20, 5, 1}, Case{W, 15, 6}, Case{17, H, static_cast<uint16_t>((H - 2) / 2)}, Case{1, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Buffer b = render(fresh_decks(), c.w, c.h);
    std::string all;
    for (uint16_t y = 0; y < c.h; ++y)
      all += b.row_text(y) + "\n";
    EXPECT_EQ(all.find("Deck"), std::string::npos) << all;
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h) + ", need 18x16";
    if (c.w >= 18) {
      EXPECT_NE(b.row_text(c.line).find("terminal too small"), std::string::npos) << all;
      if (c.h > 1) {
        EXPECT_NE(b.row_text(c.line + 1).find(size), std::string::npos) << all;
      }
    }
  }
  EXPECT_NE(render(fresh_decks(), 18, 16).row_text(1).find("Deck A"), std::string::npos);
}

TEST(DrawBase, NarrowPanelsDropTheMeters) {
  // 18 columns: panels 9 wide, inner 7: no meter column, content from column 1.
  const Buffer b = render(fresh_decks(), 18, H);
  EXPECT_EQ(cells(b, 1, 2, 7), "00:00  ");
  EXPECT_EQ(cells(b, 1, VOL_Y, 7), "       ") << "a field that does not fit whole is left out";
}

TEST(DrawBase, AnySizeIsSafe) {
  auto decks = fresh_decks();
  for (auto& d : decks) {
    d.name = "中文 name ⏳ with wide glyphs";
    d.peaks.assign(500, OverviewPoint{2.0f, -1.0f, 0.5f});
    d.beats = {0, 1000, 100000, 1000000};
    d.position = 900000;
    d.total_frames = 500 * 4096;
    d.bpm = 174.0f;
    d.tempo = 0.5f;
    d.vu[0] = 3.0f;
  }
  for (uint16_t w = 0; w <= 70; w += 3)
    for (uint16_t h = 0; h <= 24; ++h) {
      Buffer b(Rect{3, 2, w, h});
      draw_base(b, decks, 3, DeckId::X, Rect{0, 0, 200, 200});  // larger than the buffer: clipped
    }
}

namespace {

// Four decks with everything on: long names, tags, a BPM at a changed tempo,
// every control away from neutral, a note and a bass cut.
std::array<Deck, DECK_COUNT> busy_decks() {
  auto decks = fresh_decks();
  for (auto& d : decks) {
    d.name = "Some Artist - A Rather Long Track Title (Extended Mix).flac";
    d.artist = "Some Artist";
    d.album = "The Album";
    d.bpm = 128.0f;
    d.tempo = 0.775f;
    d.pitch = -3.5f;
    d.cutoff = -0.5f;
    d.reverb = 0.35f;
    d.play_state = PlayState::Playing;
    d.total_frames = 300 * RATE;
    d.position = 75 * RATE;
  }
  decks[0].bass_cut = true;
  decks[0].note = "no sync: started at once";
  return decks;
}

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

}  // namespace

// At every size the texts lose whole fields, least needed first: nothing is
// cut mid-word and no two fields run together. Deck A (top left, focused,
// master, bass cut, a note) is checked row by row from its top border.
TEST(DrawBase, FieldsDropWholeAtEachSize) {
  struct Case {
    uint16_t w, h;
    std::string title, help1, help2;
    std::vector<std::string> deck_a;  // its border's title, then rows of its content (after the meters)
    std::string volume_line;
  };
  const std::string full_title =
      " ♫ tavrin  no sound: PipeWire connection lost  OSC :9000 → :9001  in-proc DSP: rubberband(pitch+tempo) → "
      "biquad(cutoff) → schroeder(reverb)";
  const std::string full_help1 =
      " Focus: [a] [s] [z] [x]   Load: [Shift+A/S/Z/X]   Play/Pause: [Space]   No sync: [P]   Stop: [Enter]   Seek: "
      "[←/→]   Quit: [q]";
  const std::string help2_at_100 =
      " Fader: [↑/↓]   Pitch: [[/]]   Tempo: [,/.]   Cutoff: [-/=]   Reverb: [o/p]   Cue: [c] set [v] goto";
  const std::string full_help2 =
      " Fader: [↑/↓]   Pitch: [[/]]   Tempo: [,/.]   Fine tempo: [</>]   Reset tempo: [r]   Cutoff: [-/=]   Reverb: "
      "[o/p]   Cue: [c] set [v] goto";
  const std::vector<Case> cases = {
      {80,
       24,
       " ♫ tavrin  no sound: PipeWire connection lost  OSC :9000 → :9001",
       " Load: [Shift+A/S/Z/X]   Play/Pause: [Space]   No sync: [P]   Quit: [q]",
       " Fader: [↑/↓]   Pitch: [[/]]   Tempo: [,/.]   Cutoff: [-/=]   Reverb: [o/p]",
       {"┌ ★ Deck A ▶ Some Artist… 99.2 BPM ────┐", "01:15  /  -03:45", "█████████       25%",
        "PTCH -3.5st      TMPO 0.775×", "CTOF LP 1549Hz (-50%) REVB 35%"},
       "VOL  80%  BASS CUT  no sync: start…"},
      {100,
       30,
       " ♫ tavrin  no sound: PipeWire connection lost  OSC :9000 → :9001",
       " Load: [Shift+A/S/Z/X]   Play/Pause: [Space]   No sync: [P]   Stop: [Enter]   Quit: [q]",
       help2_at_100,
       {"┌ ★ Deck A ▶ Some Artist - A Rathe… 99.2 BPM ────┐", "01:15  /  -03:45", "███████████          25%",
        "Some Artist — The Album", "PTCH -3.5st           TMPO 0.775×", "CTOF LP 1549Hz (-50%) REVB 35%"},
       "VOL  80%  BASS CUT  no sync: started at once"},
      {160,
       48,
       full_title,
       full_help1,
       full_help2,
       {"┌ ★ Deck A ▶ Some Artist - A Rather Long Track Title (Extended M… 99.2 BPM ────┐", "01:15  /  -03:45",
        "███████████████████                 25%", "Some Artist — The Album",
        "PTCH -3.5st                          TMPO 0.775×", "CTOF LP 1549Hz (-50%)                REVB 35%"},
       "VOL  80%  BASS CUT  no sync: started at once"},
      {200,
       60,
       full_title,
       full_help1,
       full_help2 + "   Hot cue: [1-4] [!@#$] clear   Nudge: [{/}]   Sync cue: [b]",
       {"┌ ★ Deck A ▶ Some Artist - A Rather Long Track Title (Extended Mix).flac 128.0 (×0.775 = 99.2) ────┐",
        "01:15  /  -03:45", "████████████████████████                      25%", "Some Artist — The Album",
        "PTCH -3.5st                                    TMPO 0.775×",
        "CTOF LP 1549Hz (-50%)                          REVB 35%"},
       "VOL  80%  BASS CUT  no sync: started at once"},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, c.w, c.h});
    draw_base(b, busy_decks(), 0, DeckId::A, b.area(), "no sound: PipeWire connection lost");
    const std::string size = fmt::format("{}x{}", c.w, c.h);
    EXPECT_EQ(rstrip(b.row_text(0)), c.title) << size;
    EXPECT_EQ(b.at(12, 0).fg, color::RED) << size << ": the note is red";
    EXPECT_TRUE(b.at(12, 0).bold) << size;
    EXPECT_EQ(rstrip(b.row_text(uint16_t(c.h - 2))), c.help1) << size;
    EXPECT_EQ(rstrip(b.row_text(uint16_t(c.h - 1))), c.help2) << size;
    const uint16_t panel_w = c.w / 2;
    EXPECT_EQ(cells(b, 0, 1, panel_w), c.deck_a[0]) << size;
    for (size_t row = 1; row < c.deck_a.size(); ++row)
      EXPECT_EQ(rstrip(cells(b, CX, uint16_t(1 + row), uint16_t(panel_w - CX - 1))), c.deck_a[row])
          << size << " row " << row;
    const uint16_t bottom = uint16_t(1 + (c.h - 4) / 2 - 2);  // deck A's last inner row
    EXPECT_EQ(rstrip(cells(b, CX, bottom, uint16_t(panel_w - CX - 1))), c.volume_line) << size;
    const size_t cut_at = c.volume_line.find("BASS CUT");
    EXPECT_EQ(b.at(uint16_t(CX + cut_at), bottom).fg, color::RED) << size;
  }
}
