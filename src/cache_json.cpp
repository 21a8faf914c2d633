/*
 * Turns an index, a root and its file list, into JSON text and back without losing the bytes of
 * names that are not UTF-8. Writing is one pass that puts readable text in the main members and
 * gathers hex copies of the odd names for extra members at the end. Reading checks the whole text
 * as UTF-8, then moves a single cursor forward through it, and swaps the hex bytes in only once
 * both main members are known. Any error gives no result at all rather than a partial one, which
 * makes load_index scan afresh.
 */
#include "cache_json.h"

#include <algorithm>
#include <cstring>

#include "utf8.h"

namespace tavrin {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Takes both letter cases, though to_hex writes only lower case; -1 marks a character that is no
// hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader over text already known to be valid UTF-8; it
// builds only the two members it wants and skips everything else in place.
// Names that are not UTF-8: the text members hold them with U+FFFD (what any
// reader can show), and these members hold their bytes in hex, "root" under
// RAW_ROOT_KEY and each such file as "index:hex" under RAW_FILES_KEY. A file
// of UTF-8 names only has neither and reads as it always did.
constexpr std::string_view RAW_ROOT_KEY = "root_bytes";
constexpr std::string_view RAW_FILES_KEY = "file_bytes";

std::string to_hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    // Without the cast a byte such as 0xFF could be negative, and the shift below would index
    // before the table.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

bool parse_index(std::string_view digits, size_t& out) {
  // At most nine digits keeps the value to 999999999, so the sum below cannot overflow even a
  // 32-bit size_t.
  if (digits.empty() || digits.size() > 9)
    return false;
  out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
    out = out * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// Puts back the bytes of a name from their hex form; they must be the name
// its text member shows, so a stale or foreign entry cannot swap in another.
bool restore(std::string_view hex, std::string& name) {
  // The loop below reads digits in pairs, so an odd count would make it read past the end.
  if (hex.size() % 2 != 0)
    return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  // For example, the hex 61ff passes only where the text member shows "a" followed by U+FFFD. A
  // second entry for a name already restored to ill-formed bytes fails here, since lossy text
  // never equals such bytes.
  if (utf8::lossy(bytes) != name)
    return false;
  name = std::move(bytes);
  return true;
}

class Reader {
 public:
  // Keeps only pointers into the text, which must outlive the reader.
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<CacheFile> cache_file() {
    CacheFile out;
    // The hex members are held back until the object ends, because members may come in any order
    // and these could precede the text they are checked against.
    std::optional<std::string> raw_root;
    std::optional<std::vector<std::string>> raw_files;
    bool have_root = false;
    bool have_files = false;
    std::vector<std::string> other_keys;
    std::string key;
    skip_ws();
    if (!eat('{'))
      return std::nullopt;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        key.clear();
        if (!string(&key))
          return std::nullopt;
        skip_ws();
        if (!eat(':'))
          return std::nullopt;
        skip_ws();
        if (key == "root") {
          if (have_root || !string(&out.root))
            return std::nullopt;
          have_root = true;
        } else if (key == "files") {
          if (have_files || !string_array(out.files))
            return std::nullopt;
          have_files = true;
        } else if (key == RAW_ROOT_KEY) {
          // emplace() fills the optional before the string is read, so a repeated key is caught by
          // the test on its left.
          if (raw_root || !string(&raw_root.emplace()))
            return std::nullopt;
        } else if (key == RAW_FILES_KEY) {
          if (raw_files || !string_array(raw_files.emplace()))
            return std::nullopt;
        } else {
          // A repeated key is refused at this level even when its value is ignored; objects nested
          // inside skipped values get no such check.
          if (std::find(other_keys.begin(), other_keys.end(), key) != other_keys.end())
            return std::nullopt;
          other_keys.push_back(key);
          if (!skip_value(1))
            return std::nullopt;
        }
        skip_ws();
        if (eat('}'))
          break;
        if (!eat(','))
          return std::nullopt;
        // The loop goes back to reading a key, so a comma followed by the closing brace is
        // refused.
        skip_ws();
      }
    }
    skip_ws();
    // Both text members are required, and nothing but white space may follow the object.
    if (p_ != end_ || !have_root || !have_files)
      return std::nullopt;
    if (raw_root && !restore(*raw_root, out.root))
      return std::nullopt;
    if (raw_files) {
      for (const std::string& entry : *raw_files) {
        const size_t colon = entry.find(':');
        size_t index = 0;
        // The index is checked against the finished list before it is used to pick a name.
        if (colon == std::string::npos || !parse_index(std::string_view(entry).substr(0, colon), index) ||
            index >= out.files.size() || !restore(std::string_view(entry).substr(colon + 1), out.files[index]))
          return std::nullopt;
      }
    }
    return out;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_))
      ++p_;
  }

  bool eat(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool hex4(unsigned& out) {
    // Checked first so that the loop can index from the cursor freely; the cursor moves only when
    // all four digits are good.
    if (end_ - p_ < 4)
      return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      if (v < 0)
        return false;
      out = out * 16 + static_cast<unsigned>(v);
    }
    p_ += 4;
    return true;
  }

  // Entered with the cursor just past the backslash. A null `out` still checks the escape in full
  // but stores nothing.
  bool escape(std::string* out) {
    if (p_ == end_)
      return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(cp))
          return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return false;  // a trailing surrogate with no leading one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          // Joins the two halves of a pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out)
          utf8::append(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out)
      out->push_back(plain);
    return true;
  }

  // A JSON string at p_, appended to *out unless out is null.
  bool string(std::string* out) {
    if (!eat('"'))
      return false;
    for (;;) {
      const char* run = p_;
      // Plain characters are copied as whole runs. The cast matters where char is signed: bytes
      // from 0x80 up would otherwise look like control characters and end the run.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      if (out)
        out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_)
        return false;
      const char c = *p_++;
      if (c == '"')
        return true;
      if (c != '\\' || !escape(out))
        return false;  // a raw control character, or a bad escape
    }
  }

  bool string_array(std::vector<std::string>& out) {
    if (!eat('['))
      return false;
    skip_ws();
    if (eat(']'))
      return true;
    for (;;) {
      if (p_ == end_ || *p_ != '"')
        return false;
      std::string s;
      if (!string(&s))
        return false;
      out.push_back(std::move(s));
      skip_ws();
      if (eat(']'))
        return true;
      if (!eat(','))
        return false;
      skip_ws();
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
      ++p_;
    return p_ != start;
  }

  bool number() {
    eat('-');
    // For "01" this takes the zero and succeeds with the cursor on the 1; the caller then finds
    // neither a comma nor a closing bracket and refuses the text.
    if (eat('0')) {
      // no leading zeros
    } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    if (eat('.') && !digits())
      return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!eat('+'))
        eat('-');
      if (!digits())
        return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool skip_value(int depth) {
    // The depth limit bounds the recursion, so deeply nested input cannot exhaust the call stack.
    // The end test guards the read in the switch.
    if (depth > CACHE_JSON_MAX_DEPTH || p_ == end_)
      return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
        ++p_;
        skip_ws();
        if (eat('}'))
          return true;
        for (;;) {
          if (!string(nullptr))
            return false;
          skip_ws();
          if (!eat(':'))
            return false;
          skip_ws();
          if (!skip_value(depth + 1))
            return false;
          skip_ws();
          if (eat('}'))
            return true;
          if (!eat(','))
            return false;
          skip_ws();
        }
      case '[':
        ++p_;
        skip_ws();
        if (eat(']'))
          return true;
        for (;;) {
          if (!skip_value(depth + 1))
            return false;
          skip_ws();
          if (eat(']'))
            return true;
          if (!eat(','))
            return false;
          skip_ws();
        }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // Never moves back: a failed read may leave it midway, so every failure must end the parse.
  const char* p_;
  const char* end_;
};

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through unescaped, so the caller must hand over valid UTF-8 or
    // parse_cache will refuse the result.
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

}  // namespace

std::optional<CacheFile> parse_cache(std::string_view text) {
  if (!utf8::is_valid(text))
    return std::nullopt;
  return Reader(text).cache_file();
}

std::string serialize_cache(const CacheFile& cache) {
  // An estimate: each file counts its quotes and comma, while escapes and hex members may still
  // make the string grow.
  size_t size = cache.root.size() + 32;
  for (const auto& f : cache.files)
    size += f.size() + 3;
  std::string out;
  out.reserve(size);
  out += "{\"root\":";
  append_json_string(out, utf8::lossy(cache.root));
  out += ",\"files\":[";
  // Collects the hex entries during the same pass, so each carries its file's position in the
  // list: a second file with the bytes 62 ff adds "1:62ff".
  std::string raw;
  for (size_t i = 0; i < cache.files.size(); ++i) {
    if (i)
      out.push_back(',');
    const std::string& f = cache.files[i];
    if (utf8::is_valid(f)) {
      append_json_string(out, f);
      continue;
    }
    append_json_string(out, utf8::lossy(f));
    // Every entry brings at least its quotes, so an empty `raw` means that no entry has been added
    // yet.
    if (!raw.empty())
      raw.push_back(',');
    append_json_string(raw, std::to_string(i) + ":" + to_hex(f));
  }
  out += "]";
  if (!utf8::is_valid(cache.root)) {
    out += ",\"";
    out += RAW_ROOT_KEY;
    out += "\":";
    append_json_string(out, to_hex(cache.root));
  }
  if (!raw.empty()) {
    out += ",\"";
    out += RAW_FILES_KEY;
    out += "\":[";
    out += raw;
    out += "]";
  }
  out += "}";
  return out;
}

}  // namespace tavrin
