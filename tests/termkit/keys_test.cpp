// Key decoder on byte strings: legacy encodings, kitty CSI u, unknown sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termkit/keys.h"

using namespace termkit;

namespace {

// Feeds all bytes in one call, then drains the queue. The flush settles an unfinished tail: a lone
// \x1b becomes Esc, while \x1b[1;5 yields nothing. Without it such a tail stays in the local
// decoder and is gone on return.
std::vector<KeyEvent> decode(std::string_view bytes, bool flush = true) {
  KeyDecoder d;
  d.feed(bytes);
  if (flush) d.flush();
  std::vector<KeyEvent> out;
  while (auto e = d.next()) out.push_back(*e);
  return out;
}

// Turns events into text so that a failed comparison prints readable fields. Only key, ch, mods
// and f_num are compared this way; another KeyEvent field would have to be added here.
std::string show(const std::vector<KeyEvent>& v) {
  std::string s;
  for (const auto& e : v)
    s += "{key " + std::to_string(int(e.key)) + " ch " + std::to_string(uint32_t(e.ch)) + " mods " +
         std::to_string(e.mods) + " f " + std::to_string(e.f_num) + "}";
  return s;
}

// An empty want list means that the bytes must produce no event at all. The bytes come from string
// literals through a const char*, so a NUL in a row would end its string there.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<KeyEvent> want;
};

const KeyEvent C = KeyEvent::chr('c');

}  // namespace

// Each row gets a fresh decoder through decode(), so none depends on what an earlier one left
// behind. Where a swallowed sequence is followed by a plain key such as q, that key shows that
// skipping stopped exactly at the final byte.
TEST(KeyDecoder, DecodesTable) {
  // The modifier parameter is one plus a bit mask: shift 1, alt 2, ctrl 4, super 8. So 6 is 1 + 1
  // + 4, ctrl+shift, and 69 is 1 + 4 + 64, where 64 is caps lock and is ignored. Literals such as
  // "\x1b" "c" are split because a hex escape takes in every hex digit that follows: "\x1bc" would
  // be a single, out-of-range escape.
  const std::vector<Case> cases = {
      {"letter", "a", {KeyEvent::chr('a')}},
      {"upper case carries shift", "A", {KeyEvent::chr('A', MOD_SHIFT)}},
      {"space", " ", {KeyEvent::chr(' ')}},
      {"digits and punctuation", "[.=", {KeyEvent::chr('['), KeyEvent::chr('.'), KeyEvent::chr('=')}},
      {"ctrl+c", "\x03", {KeyEvent::chr('c', MOD_CTRL)}},
      {"ctrl+a and ctrl+z", "\x01\x1a", {KeyEvent::chr('a', MOD_CTRL), KeyEvent::chr('z', MOD_CTRL)}},
      {"enter", "\r", {KeyEvent::of(Key::Enter)}},
      {"tab", "\t", {KeyEvent::of(Key::Tab)}},
      {"backspace del", "\x7f", {KeyEvent::of(Key::Backspace)}},
      {"backspace bs", "\x08", {KeyEvent::of(Key::Backspace)}},
      {"alt+c", "\x1b" "c", {KeyEvent::chr('c', MOD_ALT)}},
      {"alt+shift+c", "\x1b" "C", {KeyEvent::chr('C', MOD_ALT | MOD_SHIFT)}},
      {"ctrl+alt+a", "\x1b\x01", {KeyEvent::chr('a', MOD_ALT | MOD_CTRL)}},
      {"alt+backspace", "\x1b\x7f", {KeyEvent::of(Key::Backspace, MOD_ALT)}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {KeyEvent::of(Key::Up), KeyEvent::of(Key::Down), KeyEvent::of(Key::Right), KeyEvent::of(Key::Left)}},
      {"ss3 arrows", "\x1bOA\x1bOD", {KeyEvent::of(Key::Up), KeyEvent::of(Key::Left)}},
      {"ctrl+up", "\x1b[1;5A", {KeyEvent::of(Key::Up, MOD_CTRL)}},
      {"shift+alt+right", "\x1b[1;4C", {KeyEvent::of(Key::Right, MOD_SHIFT | MOD_ALT)}},
      {"home end", "\x1b[H\x1b[F\x1b[1~\x1b[4~",
       {KeyEvent::of(Key::Home), KeyEvent::of(Key::End), KeyEvent::of(Key::Home), KeyEvent::of(Key::End)}},
      {"insert delete pages", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {KeyEvent::of(Key::Insert), KeyEvent::of(Key::Delete), KeyEvent::of(Key::PageUp), KeyEvent::of(Key::PageDown)}},
      {"shift+delete", "\x1b[3;2~", {KeyEvent::of(Key::Delete, MOD_SHIFT)}},
      {"backtab", "\x1b[Z", {KeyEvent::of(Key::BackTab, MOD_SHIFT)}},
      {"f1-f4 ss3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {KeyEvent::f(1), KeyEvent::f(2), KeyEvent::f(3), KeyEvent::f(4)}},
      {"f5-f12", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {KeyEvent::f(5), KeyEvent::f(6), KeyEvent::f(7), KeyEvent::f(8), KeyEvent::f(9), KeyEvent::f(10),
        KeyEvent::f(11), KeyEvent::f(12)}},
      {"ctrl+f1 xterm", "\x1b[1;5P", {KeyEvent::f(1, MOD_CTRL)}},
      {"f3 kitty", "\x1b[13~", {KeyEvent::f(3)}},
      {"utf-8 two bytes", "\xc3\xa9", {KeyEvent::chr(U'é')}},
      {"utf-8 three bytes", "\xe4\xb8\xad", {KeyEvent::chr(U'中')}},
      {"utf-8 four bytes", "\xf0\x9f\x8e\xb5", {KeyEvent::chr(U'🎵')}},
      {"alt+utf-8", "\x1b\xc3\xa9", {KeyEvent::chr(U'é', MOD_ALT)}},
      {"lone esc after flush", "\x1b", {KeyEvent::of(Key::Esc)}},
      {"esc esc", "\x1b\x1b", {KeyEvent::of(Key::Esc), KeyEvent::of(Key::Esc)}},
      {"kitty ctrl+c", "\x1b[99;5u", {KeyEvent::chr('c', MOD_CTRL)}},
      {"kitty ctrl+shift+c", "\x1b[99;6u", {KeyEvent::chr('C', MOD_CTRL | MOD_SHIFT)}},
      {"kitty alt+c", "\x1b[99;3u", {KeyEvent::chr('c', MOD_ALT)}},
      {"kitty plain c", "\x1b[99u", {C}},
      {"kitty shifted key given", "\x1b[97:65;2u", {KeyEvent::chr('A', MOD_SHIFT)}},
      {"kitty esc enter tab backspace", "\x1b[27u\x1b[13u\x1b[9u\x1b[127u",
       {KeyEvent::of(Key::Esc), KeyEvent::of(Key::Enter), KeyEvent::of(Key::Tab), KeyEvent::of(Key::Backspace)}},
      {"kitty super+space", "\x1b[32;9u", {KeyEvent::chr(' ', MOD_SUPER)}},
      {"kitty caps lock bit ignored", "\x1b[99;69u", {KeyEvent::chr('c', MOD_CTRL)}},
      {"kitty release dropped", "\x1b[99;5:3u", {}},
      {"kitty modifier key alone dropped", "\x1b[57441;2u", {}},
      {"kitty keypad enter", "\x1b[57414u", {KeyEvent::of(Key::Enter)}},
      {"kitty control code dropped", "\x1b[3u\x1b[155u", {}},
      {"unknown csi swallowed", "\x1b[99;5;7;8xq", {KeyEvent::chr('q')}},
      {"cursor report swallowed", "\x1b[?12;5Rq", {KeyEvent::chr('q')}},
      {"kitty flags reply swallowed", "\x1b[?1u", {}},
      {"device attributes swallowed", "\x1b[?62;22c", {}},
      {"sgr mouse swallowed", "\x1b[<0;10;5M", {}},
      {"focus swallowed", "\x1b[I\x1b[O", {}},
      {"paste markers swallowed", "\x1b[200~x\x1b[201~", {KeyEvent::chr('x')}},
      {"csi with intermediate swallowed", "\x1b[1 q", {}},
      {"unknown tilde swallowed", "\x1b[99~", {}},
      {"unknown ss3 swallowed", "\x1bOz", {}},
      {"broken csi drops up to the break", "\x1b[12\x03", {KeyEvent::chr('c', MOD_CTRL)}},
      {"broken utf-8 dropped", "\xc3" "a\xff\x80" "b", {KeyEvent::chr('a'), KeyEvent::chr('b')}},
      {"overlong utf-8 dropped", "\xe0\x80\xaf", {}},
      {"surrogate dropped", "\xed\xa0\x80", {}},
      {"c1 control as utf-8 dropped", "\xc2\x9b", {}},
      {"partial csi dropped on flush", "\x1b[1;5", {}},
      {"esc [ alone is alt+[", "\x1b[", {KeyEvent::chr('[', MOD_ALT)}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(decode(c.bytes)), show(c.want)) << c.name;
}

TEST(KeyDecoder, WaitsForTheRestOfASequence) {
  KeyDecoder d;
  // A lone ESC can be the Esc key or the start of a sequence. Without a flush the decoder holds it
  // back instead of choosing.
  d.feed("\x1b");
  EXPECT_TRUE(d.has_partial());
  EXPECT_FALSE(d.next());
  d.feed("[1;");
  EXPECT_FALSE(d.next());
  // The final byte A completes the sequence. has_partial() speaks only of undecided bytes: it is
  // false here although the finished event still waits in the queue.
  d.feed("5A");
  EXPECT_FALSE(d.has_partial());
  EXPECT_EQ(d.next(), KeyEvent::of(Key::Up, MOD_CTRL));

  // Two of the three UTF-8 bytes of U+4E2D: a character cut between two reads must be held back
  // too.
  d.feed("\xe4\xb8");
  EXPECT_TRUE(d.has_partial());
  d.feed("\xad");
  EXPECT_EQ(d.next(), KeyEvent::chr(U'中'));
}

TEST(KeyDecoder, SameEventsWhateverTheSplit) {
  // Nine events: a, ctrl+up, ctrl+shift+C, 中, F5, alt+c, F1, Z and Enter. The mouse report between
  // alt+c and F1 yields none.
  const std::string input =
      "a\x1b[1;5A\x1b[99;6u\xe4\xb8\xad\x1b[15~\x1b" "c\x1b[<0;1;2M\x1bOPZ\r";
  const auto whole = decode(input);
  ASSERT_EQ(whole.size(), 9u);
  for (size_t cut = 1; cut < input.size(); ++cut) {
    KeyDecoder d;
    d.feed(input.substr(0, cut));
    // No flush between the halves: it would turn an ESC at the end of the first half into the Esc
    // key.
    d.feed(input.substr(cut));
    d.flush();
    std::vector<KeyEvent> got;
    while (auto e = d.next()) got.push_back(*e);
    EXPECT_EQ(show(got), show(whole)) << "split at " << cut;
  }
}

// The sequence runs to 802 bytes before its final ~, spread over several feeds. The decoder must
// remember that it is still inside: if it started afresh at some length, the remaining digits and
// semicolons would come out as key presses in front of x.
TEST(KeyDecoder, OverlongSequenceIsSkippedToItsEnd) {
  std::string s = "\x1b[";
  s += std::string(500, '1');
  KeyDecoder d;
  d.feed(s);
  d.feed(std::string(300, ';'));
  d.feed("~x");
  d.flush();
  EXPECT_EQ(d.next(), KeyEvent::chr('x'));
  EXPECT_FALSE(d.next());
}
