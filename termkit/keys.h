#pragma once
// Key events and the byte decoder that turns terminal input into them. The
// decoder is a pure state machine over bytes (no I/O, no clock), so it can be
// tested on byte strings and fuzzed; the caller supplies the "nothing more
// arrived" moment by calling flush(). Used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace termkit {

enum class Key : uint8_t {
  Char,  // `ch` holds the character (Space is ' ')
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // `f_num` holds 1..12
};

inline constexpr uint8_t MOD_SHIFT = 1;
inline constexpr uint8_t MOD_ALT = 2;
inline constexpr uint8_t MOD_CTRL = 4;
inline constexpr uint8_t MOD_SUPER = 8;

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;
  uint8_t mods = 0;
  uint8_t f_num = 0;

  static constexpr KeyEvent chr(char32_t c, uint8_t m = 0) { return KeyEvent{Key::Char, c, m, 0}; }
  static constexpr KeyEvent of(Key k, uint8_t m = 0) { return KeyEvent{k, 0, m, 0}; }
  static constexpr KeyEvent f(uint8_t n, uint8_t m = 0) { return KeyEvent{Key::F, 0, m, n}; }
  bool operator==(const KeyEvent&) const = default;
};

// Turns input bytes into key events. Understands the legacy encodings (C0
// controls, ESC-prefixed Alt, CSI and SS3 cursor and function keys with xterm
// modifier parameters) and the kitty keyboard protocol's CSI u form. Any other
// escape sequence is consumed whole and yields nothing; broken UTF-8 is dropped.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // The next decoded event, if any.
  std::optional<KeyEvent> next();
  // True when bytes are held that may start a longer sequence (a lone ESC, a
  // partial CSI or UTF-8 character).
  bool has_partial() const { return !pending_.empty(); }
  // Nothing more arrived in time: decide the held bytes as they are. A lone
  // ESC becomes the Esc key; ESC "[" and ESC "O" become Alt+"[" / Alt+"O";
  // a partial sequence or character is dropped.
  void flush();

 private:
  void parse();
  // Parses one unit at the front of pending_; returns bytes consumed, or 0
  // when more input is needed to decide.
  size_t parse_one(std::string_view s);
  size_t parse_csi(std::string_view s, uint8_t extra_mods);
  size_t parse_ss3(std::string_view s, uint8_t extra_mods);
  size_t parse_plain(std::string_view s, size_t start, uint8_t extra_mods);
  void emit(KeyEvent e) { events_.push_back(e); }

  std::string pending_;
  std::deque<KeyEvent> events_;
  bool discarding_ = false;  // inside an over-long CSI: drop until its final byte
};

}  // namespace termkit
