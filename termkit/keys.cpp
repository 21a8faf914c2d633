// KeyDecoder: terminal input bytes -> key events. Built to be fed arbitrary
// bytes (it is fuzzed): every path consumes at least one byte or waits for more,
// and a sequence it does not know is dropped whole.
#include "termkit/keys.h"

#include <array>

namespace termkit {
namespace {

constexpr unsigned char ESC = 0x1b;
// Longest CSI we keep whole; a longer one is skipped up to its final byte.
constexpr size_t MAX_CSI_BYTES = 64;
constexpr uint32_t NUMBER_CAP = 0xFFFFFF;

bool is_param(unsigned char b) { return b >= 0x30 && b <= 0x3f; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2f; }
bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

// CSI parameters: up to four ';' fields with up to three ':' parts each.
struct Params {
  std::array<std::array<uint32_t, 3>, 4> v{};
  std::array<std::array<bool, 3>, 4> has{};
  size_t fields = 0;
  char marker = 0;  // a private marker ('?', '<', '=', '>') in front

  uint32_t get(size_t f, size_t s, uint32_t dflt) const { return f < 4 && has[f][s] ? v[f][s] : dflt; }
  // Modifier bits from an xterm / kitty modifier value (1 + bits).
  uint8_t mods(size_t f) const {
    const uint32_t m = get(f, 0, 1);
    return m >= 1 ? static_cast<uint8_t>((m - 1) & 0x0f) : 0;
  }
};

Params parse_params(std::string_view p) {
  Params out;
  size_t i = 0;
  if (!p.empty() && (p[0] == '?' || p[0] == '<' || p[0] == '=' || p[0] == '>')) {
    out.marker = p[0];
    i = 1;
  }
  size_t f = 0, s = 0;
  out.fields = p.size() > i ? 1 : 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c >= '0' && c <= '9') {
      if (f < 4 && s < 3) {
        out.v[f][s] = std::min<uint32_t>(out.v[f][s] * 10 + uint32_t(c - '0'), NUMBER_CAP);
        out.has[f][s] = true;
      }
    } else if (c == ';') {
      ++f;
      s = 0;
      out.fields = f + 1;
    } else if (c == ':') {
      ++s;
    }
  }
  return out;
}

std::optional<KeyEvent> tilde_key(uint32_t n, uint8_t mods) {
  switch (n) {
    case 1: case 7: return KeyEvent::of(Key::Home, mods);
    case 4: case 8: return KeyEvent::of(Key::End, mods);
    case 2: return KeyEvent::of(Key::Insert, mods);
    case 3: return KeyEvent::of(Key::Delete, mods);
    case 5: return KeyEvent::of(Key::PageUp, mods);
    case 6: return KeyEvent::of(Key::PageDown, mods);
    case 11: case 12: case 13: case 14: case 15: return KeyEvent::f(static_cast<uint8_t>(n - 10), mods);
    case 17: case 18: case 19: case 20: case 21: return KeyEvent::f(static_cast<uint8_t>(n - 11), mods);
    case 23: case 24: return KeyEvent::f(static_cast<uint8_t>(n - 12), mods);
    default: return std::nullopt;  // paste markers and the like
  }
}

// Final bytes shared by CSI and SS3: cursor keys, Home/End and F1..F4.
std::optional<KeyEvent> letter_key(unsigned char f, uint8_t mods) {
  switch (f) {
    case 'A': return KeyEvent::of(Key::Up, mods);
    case 'B': return KeyEvent::of(Key::Down, mods);
    case 'C': return KeyEvent::of(Key::Right, mods);
    case 'D': return KeyEvent::of(Key::Left, mods);
    case 'H': return KeyEvent::of(Key::Home, mods);
    case 'F': return KeyEvent::of(Key::End, mods);
    case 'P': return KeyEvent::f(1, mods);
    case 'Q': return KeyEvent::f(2, mods);
    case 'R': return KeyEvent::f(3, mods);
    case 'S': return KeyEvent::f(4, mods);
    default: return std::nullopt;
  }
}

bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// The kitty protocol's CSI code;mods u.
std::optional<KeyEvent> kitty_key(const Params& p) {
  if (p.get(1, 1, 1) == 3) return std::nullopt;  // a release; we never ask for them
  const uint32_t code = p.get(0, 0, 0);
  uint8_t mods = p.mods(1);
  switch (code) {
    case 13: case 57414: return KeyEvent::of(Key::Enter, mods);
    case 9: return (mods & MOD_SHIFT) ? KeyEvent::of(Key::BackTab, mods) : KeyEvent::of(Key::Tab, mods);
    case 27: return KeyEvent::of(Key::Esc, mods);
    case 8: case 127: return KeyEvent::of(Key::Backspace, mods);
    case 57417: return KeyEvent::of(Key::Left, mods);
    case 57418: return KeyEvent::of(Key::Right, mods);
    case 57419: return KeyEvent::of(Key::Up, mods);
    case 57420: return KeyEvent::of(Key::Down, mods);
    case 57421: return KeyEvent::of(Key::PageUp, mods);
    case 57422: return KeyEvent::of(Key::PageDown, mods);
    case 57423: return KeyEvent::of(Key::Home, mods);
    case 57424: return KeyEvent::of(Key::End, mods);
    case 57425: return KeyEvent::of(Key::Insert, mods);
    case 57426: return KeyEvent::of(Key::Delete, mods);
    default: break;
  }
  if (code >= 57399 && code <= 57415) {  // keypad digits and operators
    static constexpr char KEYPAD[] = "0123456789./*-+\r=";
    return KeyEvent::chr(static_cast<unsigned char>(KEYPAD[code - 57399]), mods);
  }
  if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || !is_scalar(code)) return std::nullopt;
  if (code >= 57344 && code <= 63743) return std::nullopt;  // modifier and media keys
  char32_t ch = code;
  if (mods & MOD_SHIFT) {
    const uint32_t shifted = p.get(0, 1, 0);
    if (shifted >= 0x20 && is_scalar(shifted) && !(shifted >= 0x7f && shifted <= 0x9f))
      ch = shifted;
    else if (ch >= 'a' && ch <= 'z')
      ch = ch - 'a' + 'A';
  }
  return KeyEvent::chr(ch, mods);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  parse();
}

std::optional<KeyEvent> KeyDecoder::next() {
  if (events_.empty()) return std::nullopt;
  KeyEvent e = events_.front();
  events_.pop_front();
  return e;
}

void KeyDecoder::flush() {
  if (pending_ == "\x1b")
    emit(KeyEvent::of(Key::Esc));
  else if (pending_ == "\x1b[")
    emit(KeyEvent::chr('[', MOD_ALT));
  else if (pending_ == "\x1bO")
    emit(KeyEvent::chr('O', MOD_ALT | MOD_SHIFT));
  pending_.clear();  // a partial sequence or character is dropped
  discarding_ = false;
}

void KeyDecoder::parse() {
  size_t pos = 0;
  const std::string_view all(pending_);
  while (pos < all.size()) {
    if (discarding_) {
      const auto b = static_cast<unsigned char>(all[pos]);
      if (is_final(b)) {
        discarding_ = false;
        ++pos;
      } else if (is_param(b) || is_intermediate(b)) {
        ++pos;
      } else {
        discarding_ = false;  // a broken sequence ends here; this byte counts again
      }
      continue;
    }
    const size_t n = parse_one(all.substr(pos));
    if (n == 0) break;
    pos += n;
  }
  pending_.erase(0, pos);
}

size_t KeyDecoder::parse_one(std::string_view s) {
  if (static_cast<unsigned char>(s[0]) != ESC) return parse_plain(s, 0, 0);
  if (s.size() == 1) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 == '[') return parse_csi(s, 0);
  if (b1 == 'O') return parse_ss3(s, 0);
  if (b1 == ESC) {
    emit(KeyEvent::of(Key::Esc));  // the second ESC starts its own key
    return 1;
  }
  return parse_plain(s, 1, MOD_ALT);
}

// s starts with ESC "[".
size_t KeyDecoder::parse_csi(std::string_view s, uint8_t extra_mods) {
  size_t i = 2;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (is_final(b)) break;
    if (!is_param(b) && !is_intermediate(b)) return i;  // broken: drop what came so far
    ++i;
  }
  if (i >= s.size()) {
    if (s.size() > MAX_CSI_BYTES) {
      discarding_ = true;
      return s.size();
    }
    return 0;
  }
  const auto final = static_cast<unsigned char>(s[i]);
  const std::string_view raw = s.substr(2, i - 2);
  const size_t used = i + 1;
  if (raw.size() + 3 > MAX_CSI_BYTES) return used;
  bool has_intermediate = false;
  for (char c : raw) has_intermediate |= is_intermediate(static_cast<unsigned char>(c));
  const Params p = parse_params(raw);
  if (p.marker != 0 || has_intermediate) return used;  // replies, mouse reports: not keys
  const uint8_t mods = static_cast<uint8_t>(p.mods(1) | extra_mods);
  std::optional<KeyEvent> e;
  if (final == '~') {
    e = tilde_key(p.get(0, 0, 0), mods);
  } else if (final == 'u') {
    e = kitty_key(p);
    if (e) e->mods |= extra_mods;
  } else if (final == 'Z') {
    e = KeyEvent::of(Key::BackTab, static_cast<uint8_t>(mods | MOD_SHIFT));
  } else if (p.get(0, 0, 1) == 1 && p.fields <= 2) {
    e = letter_key(final, mods);
  }
  if (e) emit(*e);
  return used;
}

// s starts with ESC "O".
size_t KeyDecoder::parse_ss3(std::string_view s, uint8_t extra_mods) {
  size_t i = 2;
  while (i < s.size() && is_param(static_cast<unsigned char>(s[i]))) {
    if (i > 16) return i;  // nonsense: drop it
    ++i;
  }
  if (i >= s.size()) return 0;
  const auto final = static_cast<unsigned char>(s[i]);
  if (!is_final(final)) return i;  // broken: drop ESC O and its digits, the byte counts again
  const Params p = parse_params(s.substr(2, i - 2));
  // Some terminals put the modifier alone (ESC O 5 P), others as "1;5".
  const uint8_t mods = static_cast<uint8_t>((p.fields >= 2 ? p.mods(1) : p.mods(0)) | extra_mods);
  std::optional<KeyEvent> e = final == 'M' ? KeyEvent::of(Key::Enter, mods) : letter_key(final, mods);
  if (e) emit(*e);
  return i + 1;
}

size_t KeyDecoder::parse_plain(std::string_view s, size_t start, uint8_t extra_mods) {
  const auto b = static_cast<unsigned char>(s[start]);
  if (b < 0x80) {
    KeyEvent e;
    if (b == 0x0d) e = KeyEvent::of(Key::Enter);
    else if (b == 0x09) e = KeyEvent::of(Key::Tab);
    else if (b == 0x7f || b == 0x08) e = KeyEvent::of(Key::Backspace);
    else if (b == 0x00) e = KeyEvent::chr(' ', MOD_CTRL);
    else if (b <= 0x1a) e = KeyEvent::chr(U'a' + (b - 1), MOD_CTRL);
    else if (b >= 0x1c && b <= 0x1f) e = KeyEvent::chr(U'4' + (b - 0x1c), MOD_CTRL);
    else if (b >= 'A' && b <= 'Z') e = KeyEvent::chr(b, MOD_SHIFT);
    else e = KeyEvent::chr(b);
    e.mods |= extra_mods;
    emit(e);
    return start + 1;
  }
  size_t n;
  char32_t c;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 1;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 2;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3;
    c = b & 0x07;
  } else {
    return start + 1;  // not a lead byte: dropped
  }
  for (size_t k = 1; k <= n; ++k) {
    if (start + k >= s.size()) return 0;  // wait for the rest
    const auto cb = static_cast<unsigned char>(s[start + k]);
    if ((cb & 0xC0) != 0x80) return start + k;  // broken: drop it, the byte counts again
    c = (c << 6) | (cb & 0x3F);
  }
  const bool valid = !((n == 2 && c < 0x800) || (n == 3 && c < 0x10000) || !is_scalar(c) || (c >= 0x80 && c <= 0x9f));
  if (valid) emit(KeyEvent::chr(c, extra_mods));
  return start + n + 1;
}

}  // namespace termkit
