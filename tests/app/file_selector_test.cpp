/*
 * Drives FileSelector through key events and checks the search text, the narrowed list, the
 * selected row, the SelectorAction handed back and the cells drawn. Typed searches are compared
 * with filter_files, which also serves as the reference for SearchTexts. Keys change the
 * selector's state, while closing, loading and confirming are only reported in the returned
 * action, so a test can go on using a selector after a close. Scroll offsets are read after a
 * render into a 40 x 20 buffer. The rescan test works on real folders and points XDG_CACHE_HOME at
 * a temporary directory while it runs.
 */
#include "file_selector.h"
#include "search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "termkit/buffer.h"
#include "utf8.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using termkit::Key;
using termkit::KeyEvent;

// Shared by many tests, and its order matters: results are compared as ordered lists. The entries
// mix upper and lower case, an accented capital and a byte that is not valid UTF-8, so each kind
// of search has something to hit.
const PathList LIBRARY = {
    "/m/House/One.mp3", "/m/Techno/Two.flac", "/m/techno-live/Three.ogg", "/m/Ambient/CAF\xc3\x89.wav", "/m/x/\xff.ogg",
};

FileSelector make(PathList index = LIBRARY, DeckId target = DeckId::A) {
  return FileSelector(target, "/m", std::move(index));
}

// Types each character of a UTF-8 text.
void type(FileSelector& s, std::string_view text) {
  // decode moves i past the character it reads; nothing else advances the loop.
  size_t i = 0;
  while (i < text.size())
    s.handle_key(KeyEvent::chr(utf8::decode(text, i)));
}

// One list row between the popup's and the list's borders (24 columns).
std::string list_row(std::string_view text) {
  // Padding counts screen columns, not bytes: the mark ▶ is three bytes but one column. The text
  // must fit in 24 columns, since a wider one would wrap the unsigned subtraction below.
  const size_t cols = termkit::text_width(text);
  // Six dots of background, two borders, 24 columns, two borders and six dots make the 40 columns
  // of the test screen.
  return "......\u2502\u2502" + std::string(text) + std::string(24 - cols, ' ') + "\u2502\u2502......";
}

TEST(FileSelectorNarrowing, QueriesTable) {
  struct Case {
    const char* query;
    PathList want;
  };
  const Case cases[] = {
      {"", LIBRARY},
      {"techno", {"/m/Techno/Two.flac", "/m/techno-live/Three.ogg"}},
      {"TECHNO", {"/m/Techno/Two.flac", "/m/techno-live/Three.ogg"}},
      {"house", {"/m/House/One.mp3"}},  // a folder name lists what is below it
      {"caf\xc3\xa9", {"/m/Ambient/CAF\xc3\x89.wav"}},
      {"\xef\xbf\xbd", {"/m/x/\xff.ogg"}},  // broken bytes are searched as U+FFFD
      {".og", {"/m/techno-live/Three.ogg", "/m/x/\xff.ogg"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    FileSelector s = make();
    type(s, c.query);
    EXPECT_EQ(s.query(), c.query);
    EXPECT_EQ(s.filtered(), c.want) << c.query;
    // The selector got the query one character at a time, filter_files gets it whole; both must
    // end at the same list.
    EXPECT_EQ(filter_files(LIBRARY, c.query), c.want) << c.query;
    // Narrowing selects the first row, or nothing when no row is left.
    EXPECT_EQ(s.list_state().selected, c.want.empty() ? std::nullopt : std::optional<size_t>(0)) << c.query;
    EXPECT_EQ(s.list_state().offset, 0u);
  }
}

// Words match in any order; case and accents (after compatibility
// decomposition) do not matter.
TEST(FileSelectorNarrowing, WordsCaseAndAccentsTable) {
  const PathList library = {
      "/m/Bj\xc3\xb6rk/Homogenic/J\xc3\xb3ga.flac",  // Björk / Jóga
      "/m/Various/Ice Race (Extended).mp3",
      "/m/Caf\xc3\xa9 del Mar/Se\xc3\xb1or.ogg",  // Café / Señor
      "/m/Race/Ice/nothing.wav",
      "/m/\xef\xac\x81re.mp3",  // the ligature "ﬁ" + "re"
      "/m/ra.ce.mp3",
  };
  struct Case {
    const char* query;
    // Matches keep the library's order, whatever the order of the words. "ra ce" also finds 5,
    // "/m/ra.ce.mp3", which "race ice" does not, because each word is looked up on its own.
    std::vector<size_t> want;  // indices into `library`
  };
  const Case cases[] = {
      {"race ice", {1, 3}},  // both words, either order, across folders
      {"ice race", {1, 3}},
      {"  ice   race ", {1, 3}},  // runs of spaces separate no empty words
      {"ice extended", {1}},
      {"ice zzz", {}},  // every word must match
      {"bjork", {0}},
      {"BJ\xc3\x96RK joga", {0}},  // "BJÖRK joga"
      {"cafe senor", {2}},
      {"CAF\xc3\x89", {2}},       // "CAFÉ"
      {"fire", {4}},              // the ligature decomposes
      {"ra ce", {1, 3, 5}},       // each word anywhere in the path
      {" ", {0, 1, 2, 3, 4, 5}},  // no words: everything
  };
  for (const Case& c : cases) {
    PathList want;
    for (size_t i : c.want)
      want.push_back(library[i]);
    FileSelector s = make(library);
    type(s, c.query);
    EXPECT_EQ(s.filtered(), want) << c.query;
    EXPECT_EQ(filter_files(library, c.query), want) << c.query;
  }
}

TEST(FileSelectorNarrowing, PrecomputedTextsMatchTheReference) {
  // Paths whose lower-casing or decoding is awkward: capital sigmas, a dotted capital I, the
  // Kelvin sign, a broken byte and an empty path. "/q/ab" stands right before "cd/q", so a search
  // for "abcd" or "bc" would hit if neighbouring texts were read as one.
  const PathList paths = {"/a/\xce\x9f\xce\x94\xce\x9f\xce\xa3.mp3",
                          "/a/\xc4\xb0stanbul.mp3",
                          "/a/b\xffQ.mp3",
                          "/a/\xe2\x84\xaa.mp3",
                          "/A/B/C.mp3",
                          "/a/\xce\xa3/\xce\xa3\xce\xa3.mp3",
                          "",
                          "/q/ab",
                          "cd/q",
                          "/a/x.mp3"};  // a match must not run from one text into the next
  SearchTexts texts(paths);
  // Reused for every query, so filter has to replace the old rows; appending to them would make
  // the comparison fail from the second query with matches on.
  std::vector<size_t> rows;
  for (const char* q :
       {"", "a", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83", "i\xcc\x87", "\xc4\xb0",
        "k.mp3", "\xef\xbf\xbdq", "/a/b/c", "\xcf\x83", "\xcf\x82", "\xce\xa3/", "abcd", "bc", "3/a", "mp3", "q"}) {
    texts.filter(q, rows);
    PathList got;
    for (size_t i : rows)
      got.push_back(paths[i]);
    // Only agreement with filter_files is tested here; the expected matches themselves are spelled
    // out in the tables above.
    EXPECT_EQ(got, filter_files(paths, q)) << q;
  }
}

// With three rows, Up from row 0 goes to row 2 and Down from row 2 goes back to row 0. Once "zzz"
// has emptied the list there is no row to move to, and Enter closes without a file to load.
TEST(FileSelectorKeys, MovingWrapsAndEmptyListIgnoresMoves) {
  FileSelector s = make({"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"});
  EXPECT_EQ(s.list_state().selected, 0u);
  s.handle_key(KeyEvent::of(Key::Up));
  EXPECT_EQ(s.list_state().selected, 2u);
  s.handle_key(KeyEvent::of(Key::Down));
  EXPECT_EQ(s.list_state().selected, 0u);
  s.handle_key(KeyEvent::of(Key::Down));
  s.handle_key(KeyEvent::of(Key::Down));
  EXPECT_EQ(s.list_state().selected, 2u);

  type(s, "zzz");
  EXPECT_EQ(s.filtered_count(), 0u);
  for (Key k : {Key::Up, Key::Down}) {
    const SelectorAction a = s.handle_key(KeyEvent::of(k));
    EXPECT_FALSE(a.close);
    EXPECT_EQ(s.list_state().selected, std::nullopt);
  }
  const SelectorAction enter = s.handle_key(KeyEvent::of(Key::Enter));
  EXPECT_TRUE(enter.close);
  EXPECT_FALSE(enter.load.has_value());
}

TEST(FileSelectorKeys, EnterLoadsTheSelectedRowAndEscLoadsNothing) {
  FileSelector s = make(LIBRARY, DeckId::S);
  EXPECT_EQ(s.target(), DeckId::S);
  // Leaves Two.flac and Three.ogg with the first selected, so one Down makes Enter load Three.ogg.
  // The row is an index into the narrowed list, not into the whole library.
  type(s, "TeChNo");
  s.handle_key(KeyEvent::of(Key::Down));
  const SelectorAction a = s.handle_key(KeyEvent::of(Key::Enter));
  EXPECT_TRUE(a.close);
  ASSERT_TRUE(a.load.has_value());
  EXPECT_EQ(a.load->native(), "/m/techno-live/Three.ogg");

  // Shift held down does not stop Esc from closing.
  const SelectorAction esc = make().handle_key(KeyEvent::of(Key::Esc, termkit::MOD_SHIFT));
  EXPECT_TRUE(esc.close);
  EXPECT_FALSE(esc.load.has_value());
}

TEST(FileSelectorKeys, CharactersAndBackspaceEditTheSearch) {
  FileSelector s = make();
  // q and Shift+A type; Ctrl and Alt with a letter do not.
  s.handle_key(KeyEvent::chr('q'));
  s.handle_key(KeyEvent::chr('A', termkit::MOD_SHIFT));
  s.handle_key(KeyEvent::chr('c', termkit::MOD_CTRL));
  s.handle_key(KeyEvent::chr('b', termkit::MOD_ALT));
  s.handle_key(KeyEvent::chr('c'));
  // One code point that the query stores as two bytes, C3 A9; the Backspace below must remove
  // both, or half a character would stay behind.
  s.handle_key(KeyEvent::chr(U'\u00e9'));
  EXPECT_EQ(s.query(), "qAc\xc3\xa9");
  s.handle_key(KeyEvent::of(Key::Backspace));
  EXPECT_EQ(s.query(), "qAc") << "a whole character goes";
  // Keys without a meaning here neither close the selector nor touch the search, which is compared
  // again after F2.
  for (Key k : {Key::Left, Key::Tab, Key::Delete, Key::PageDown}) {
    const SelectorAction a = s.handle_key(KeyEvent::of(k));
    EXPECT_FALSE(a.close);
  }
  s.handle_key(KeyEvent::f(2));
  EXPECT_EQ(s.query(), "qAc");

  type(s, "\b");  // a control character is still a character of the search
  EXPECT_EQ(s.query(), "qAc\b");
  // One Backspace for each of q, A, c and the control character.
  for (int i = 0; i < 4; ++i)
    s.handle_key(KeyEvent::of(Key::Backspace));
  EXPECT_EQ(s.query(), "");
  EXPECT_EQ(s.filtered(), LIBRARY);

  // Moves off the first row, so that the reset done by the next key can be seen.
  s.handle_key(KeyEvent::of(Key::Down));
  s.handle_key(KeyEvent::of(Key::Backspace));  // on an empty search: back to the first row
  EXPECT_EQ(s.query(), "");
  EXPECT_EQ(s.filtered_count(), LIBRARY.size());
  EXPECT_EQ(s.list_state().selected, 0u);
}

// Ctrl+W first drops trailing spaces, then the word before them, and keeps the space in front of
// that word: "ice race  " becomes "ice ". A search of spaces only becomes empty.
TEST(FileSelectorKeys, CtrlUClearsAndCtrlWDropsTheLastWord) {
  struct Case {
    const char* typed;
    char32_t key;
    const char* want;
  };
  const Case cases[] = {
      {"ice race", U'w', "ice "},
      {"ice race  ", U'w', "ice "},  // the spaces after the word go with it
      {"ice", U'w', ""},
      {"   ", U'w', ""},
      {"", U'w', ""},
      {"caf\xc3\xa9 d\xc3\xa9j\xc3\xa0", U'w', "caf\xc3\xa9 "},  // whole characters
      {"ice race", U'u', ""},
      {"", U'u', ""},
  };
  for (const Case& c : cases) {
    FileSelector s = make();
    type(s, c.typed);
    s.handle_key(KeyEvent::chr(c.key, termkit::MOD_CTRL));
    EXPECT_EQ(s.query(), c.want) << c.typed;
    EXPECT_EQ(s.filtered(), filter_files(LIBRARY, c.want)) << "narrowed again after " << c.typed;
    // Both outcomes occur: no path in LIBRARY contains "ice", so "ice " leaves nothing selected,
    // while an emptied search lists everything and selects row 0.
    EXPECT_EQ(s.list_state().selected, s.filtered_count() ? std::optional<size_t>(0) : std::nullopt);
  }
}

// Loading into a playing deck: the controller asks the selector to put the
// question; Enter then confirms, Esc takes the question back, anything else
// takes it back and acts as usual.
TEST(FileSelectorKeys, ReplaceQuestion) {
  FileSelector s = make(LIBRARY, DeckId::Z);
  // Selects LIBRARY[1], the file that the confirmed Enter must load further down.
  s.handle_key(KeyEvent::of(Key::Down));
  s.ask_to_replace();
  termkit::Buffer buf = [&] {
    // The question is 49 columns long and would not fit the 24 columns of text that the 40-column
    // screen offers.
    termkit::Buffer b(termkit::Rect{0, 0, 100, 30});
    s.render(b, b.area());
    return b;
  }();
  EXPECT_NE(buf.row_text(6).find(" Deck Z is playing: Enter to replace, Esc to keep"), std::string::npos)
      << buf.row_text(6);
  EXPECT_EQ(buf.at(17, 6).fg, termkit::color::YELLOW);

  SelectorAction esc = s.handle_key(KeyEvent::of(Key::Esc));
  EXPECT_FALSE(esc.close) << "Esc keeps the deck's track, not the selector closed";
  EXPECT_FALSE(s.asking());
  // The first Esc was used up by the question, so only this one asks for the close.
  EXPECT_TRUE(s.handle_key(KeyEvent::of(Key::Esc)).close) << "a second Esc closes as usual";

  s.ask_to_replace();
  SelectorAction enter = s.handle_key(KeyEvent::of(Key::Enter));
  EXPECT_TRUE(enter.close);
  EXPECT_TRUE(enter.confirmed);
  ASSERT_TRUE(enter.load.has_value());
  EXPECT_EQ(enter.load->native(), LIBRARY[1]);

  // Asked again because the Enter above answered the earlier question; this time a letter follows,
  // and the later Enter must come back unconfirmed.
  s.ask_to_replace();
  s.handle_key(KeyEvent::chr('t'));
  EXPECT_FALSE(s.asking());
  EXPECT_EQ(s.query(), "t") << "another key takes the question back and types";
  enter = s.handle_key(KeyEvent::of(Key::Enter));
  EXPECT_FALSE(enter.confirmed) << "a plain Enter is not an answer";
}

TEST(FileSelectorKeys, EmptyIndexOpensEmptyAndEnterCloses) {
  FileSelector s = make({});
  EXPECT_EQ(s.list_state().selected, std::nullopt);
  const SelectorAction a = s.handle_key(KeyEvent::of(Key::Enter));
  EXPECT_TRUE(a.close);
  EXPECT_FALSE(a.load.has_value());
}

TEST(FileSelectorRescan, F5PicksUpFilesAddedAfterTheCacheWasWritten) {
  // mkdtemp replaces the six X characters in place, which is why the template is a modifiable
  // string and becomes the directory's name.
  std::string tmpl = (fs::temp_directory_path() / "tavrin-selector-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const char* old = std::getenv("XDG_CACHE_HOME");
  // Copied before setenv runs, since the pointer from getenv may not stay valid after the variable
  // changes. An unset variable is kept apart from an empty one, so that the end of the test can
  // restore either.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  const fs::path music = dir / "music";
  fs::create_directories(music / "old");
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // folder is scanned.
  std::ofstream(music / "old" / "first.mp3") << "x";

  // This first open also fills the cache; second.mp3 is created only afterwards, so the next open
  // still lists one file.
  EXPECT_EQ(FileSelector::open(DeckId::X, music).all_files(), PathList{(music / "old/first.mp3").string()});
  fs::create_directories(music / "new");
  std::ofstream(music / "new" / "second.mp3") << "x";
  FileSelector s = FileSelector::open(DeckId::X, music);
  EXPECT_EQ(s.all_files().size(), 1u) << "the cache is still valid for this root";

  type(s, "MP3");
  // Shift does not matter for F5. The rescan keeps the typed search and applies it to the new
  // list, so both files show, "new" sorted before "old".
  s.handle_key(KeyEvent::f(5, termkit::MOD_SHIFT));
  EXPECT_EQ(s.query(), "MP3");
  EXPECT_EQ(s.filtered(), (PathList{(music / "new/second.mp3").string(), (music / "old/first.mp3").string()}));
  EXPECT_EQ(s.list_state().selected, 0u);
  type(s, "zz");
  EXPECT_EQ(s.filtered_count(), 0u) << "the rescanned list narrows like any other";
  // A fresh selector reads two files without pressing F5, which it could only get from the updated
  // cache.
  EXPECT_EQ(FileSelector::open(DeckId::A, music).all_files().size(), 2u) << "the cache was rewritten";

  if (saved)
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  fs::remove_all(dir);
}

// The name is the last part of the path and the parent is what precedes it; a trailing slash is
// ignored, so "/m/a/" gives "a" in "/m". Paths with no file name, such as "/", "" and "/m/..",
// give "?" and an empty parent. Broken bytes become U+FFFD in either text.
TEST(RowText, NameAndParent) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
  };
  for (const Case& c : {Case{"/m/a/b.mp3", "b.mp3", "/m/a"}, Case{"b.mp3", "b.mp3", ""}, Case{"/b.mp3", "b.mp3", "/"},
                        Case{"/m/\xff.mp3", "\xef\xbf\xbd.mp3", "/m"}, Case{"/\xff/b.mp3", "b.mp3", "/\xef\xbf\xbd"}, Case{"/", "?", ""},
                        Case{"", "?", ""}, Case{"/m/a/", "a", "/m"}, Case{"/m/..", "?", ""}})
    EXPECT_EQ((std::pair{row_text(c.path).name, row_text(c.path).parent}),
              (std::pair<std::string, std::string>{c.name, c.parent}))
        << c.path;
}

// A 40 x 20 screen: the popup is 28 x 14 at (6, 3); the search box takes
// rows 4 to 6, the list's rows are 7 to 14 and its bottom border row 15.
termkit::Buffer screen_with(FileSelector& s) {
  termkit::Buffer buf(termkit::Rect{0, 0, 40, 20});
  // Fills the screen with red dots first, so a cell the popup failed to clear, or one it wrongly
  // painted outside its area, shows up in text or colour.
  for (uint16_t y = 0; y < 20; ++y)
    buf.set_string(0, y, std::string(40, '.'), termkit::Style{}.fg(termkit::color::RED));
  s.render(buf, buf.area());
  return buf;
}

TEST(FileSelectorRender, OverlayLinesAndStyles) {
  FileSelector s = make({"/m/House/One.mp3", "/m/x/\xff.ogg", "/m/Techno/Two.flac"}, DeckId::Z);
  // "q" matches none of the three files and "o" matches all of them, so the drawing follows a list
  // that was emptied and then refilled.
  type(s, "q");
  s.handle_key(KeyEvent::of(Key::Backspace));
  s.handle_key(KeyEvent::chr('o'));
  const termkit::Buffer buf = screen_with(s);
  // rows[0] is screen row 2 and rows[1] to rows[7] are rows 3 to 9, hence the index y - 2; the
  // last three entries are rows 14 to 16. The search box's bottom border doubles as the list's top
  // edge.
  const std::string rows[] = {
      "........................................",
      "......┌ Load track → Deck Z ─────┐......",
      "......│┌ Search ────────────────┐│......",
      "......││ o▌                     ││......",
      "......│└────────────────────────┘│......",
      list_row("▶ One.mp3  /m/House"),
      list_row("  \xef\xbf\xbd.ogg  /m/x"),
      list_row("  Two.flac  /m/Techno"),
      list_row(""),
      "......│└────────────────────────┘│......",
      "......└──────────────────────────┘......",
  };
  EXPECT_EQ(buf.row_text(2), rows[0]);
  for (uint16_t y = 3; y <= 9; ++y)
    EXPECT_EQ(buf.row_text(y), rows[y - 2]) << "row " << y;
  EXPECT_EQ(buf.row_text(14), rows[8]);
  EXPECT_EQ(buf.row_text(15), rows[9]);
  EXPECT_EQ(buf.row_text(16), rows[10]);

  using namespace termkit::color;
  const auto& title = buf.at(9, 3);
  EXPECT_EQ(title.fg, CYAN);
  EXPECT_EQ(buf.at(6, 3).fg, CYAN);
  EXPECT_EQ(buf.at(7, 4).fg, YELLOW);  // search box border
  EXPECT_EQ(buf.at(9, 4).fg, CYAN);    // its title
  EXPECT_EQ(buf.at(9, 5).fg, CYAN);    // the search text sets no colour
  EXPECT_EQ(buf.at(8, 7).fg, CYAN);    // the list's border
  const auto& mark = buf.at(8, 7);
  EXPECT_EQ(mark.bg, DARK_GRAY);
  EXPECT_TRUE(mark.bold);
  EXPECT_EQ(buf.at(10, 7).fg, WHITE);
  // The selected row's name starts at column 10 and its parent folder at column 19, so column 20
  // shows the folder's colour.
  EXPECT_EQ(buf.at(20, 7).fg, GRAY);
  EXPECT_EQ(buf.at(30, 7).bg, DARK_GRAY) << "the highlight spans the row";
  EXPECT_EQ(buf.at(10, 8).bg, termkit::Color::reset());
  EXPECT_FALSE(buf.at(10, 8).bold);
  EXPECT_EQ(buf.at(12, 10).bg, termkit::Color::reset()) << "the popup is cleared";
  EXPECT_EQ(buf.at(12, 10).fg, CYAN);
  EXPECT_EQ(buf.at(0, 3).fg, RED) << "the main screen stays around it";
}

TEST(FileSelectorRender, ScrollFollowsTheSelection) {
  PathList many;
  for (int i = 0; i < 30; ++i)
    many.push_back("/m/" + std::to_string(100 + i) + ".mp3");
  FileSelector s = make(many);
  s.handle_key(KeyEvent::of(Key::Up));
  termkit::Buffer buf = screen_with(s);
  // Up wraps to row 29 of 30. Eight rows are visible, so the smallest offset that shows it is 29 -
  // 7 = 22, which puts 122.mp3 at the top and 129.mp3 at the bottom.
  EXPECT_EQ(s.list_state().offset, 22u);
  EXPECT_EQ(buf.row_text(14), list_row("▶ 129.mp3  /m"));
  EXPECT_EQ(buf.row_text(7), list_row("  122.mp3  /m"));

  s.handle_key(KeyEvent::of(Key::Down));
  buf = screen_with(s);
  EXPECT_EQ(s.list_state().offset, 0u);
  EXPECT_EQ(buf.row_text(7), list_row("▶ 100.mp3  /m"));

  type(s, "zz");
  buf = screen_with(s);
  EXPECT_EQ(s.list_state().selected, std::nullopt);
  EXPECT_EQ(buf.row_text(7), list_row(" no match")) << "an empty result says so";
  EXPECT_EQ(buf.at(9, 7).fg, termkit::color::GRAY);
  EXPECT_EQ(buf.row_text(8), list_row(""));

  // An empty index and a search without matches both leave no rows, but the text shown must tell
  // them apart.
  FileSelector empty = make({});
  buf = screen_with(empty);
  EXPECT_EQ(buf.row_text(7), list_row(" no audio files here")) << "an empty folder says that instead";
}

// These sizes, zero included, are too small for the popup's nested borders. No output is compared:
// rendering has to return, and the selection must survive it.
TEST(FileSelectorRender, TinyScreenDrawsWhatFits) {
  FileSelector s = make();
  for (uint16_t w : {0, 1, 3, 7}) {
    for (uint16_t h : {0, 1, 4, 6}) {
      termkit::Buffer buf(termkit::Rect{0, 0, w, h});
      s.render(buf, buf.area());
    }
  }
  EXPECT_EQ(s.list_state().selected, 0u);
}

}  // namespace
}  // namespace tavrin
