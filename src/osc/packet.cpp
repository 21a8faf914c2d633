#include "osc/packet.h"

#include <lo/lo_lowlevel.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

namespace tavrin {
namespace {

constexpr std::array<uint8_t, 8> BUNDLE_TAG = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
// "#bundle\0" and the 8-byte time tag.
constexpr size_t BUNDLE_HEADER_BYTES = 16;

bool is_bundle(std::span<const uint8_t> bytes) {
  return bytes.size() >= BUNDLE_TAG.size() && std::memcmp(bytes.data(), BUNDLE_TAG.data(), BUNDLE_TAG.size()) == 0;
}

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct LoMessageFree {
  void operator()(lo_message m) const { lo_message_free(m); }
};
using LoMessagePtr = std::unique_ptr<std::remove_pointer_t<lo_message>, LoMessageFree>;

std::optional<float> numeric_first(lo_message m) {
  if (lo_message_get_argc(m) < 1)
    return std::nullopt;
  const char* types = lo_message_get_types(m);
  lo_arg** argv = lo_message_get_argv(m);
  if (types == nullptr || argv == nullptr || argv[0] == nullptr)
    return std::nullopt;
  // Arguments sit at 4-byte offsets in the library's buffer while lo_arg is
  // 8-byte aligned: copy the value out instead of reading through the union.
  auto read = [&](auto value) {
    std::memcpy(&value, argv[0], sizeof value);
    // A float64 beyond float's range would make the conversion undefined:
    // saturate to infinity (what the hardware gives); NaN passes as NaN.
    if constexpr (std::is_same_v<decltype(value), double>) {
      if (value > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
      if (value < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
  };
  switch (types[0]) {
    case LO_INT32:
      return read(int32_t{});
    case LO_FLOAT:
      return read(float{});
    case LO_DOUBLE:
      return read(double{});
    default:
      return std::nullopt;
  }
}

// Splits off the next "/"-separated part; empty parts count.
struct Parts {
  std::string_view rest;
  bool done = false;
  std::string_view next() {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (slash == std::string_view::npos) {
      rest = {};
      done = true;
    } else {
      rest.remove_prefix(slash + 1);
    }
    return part;
  }
};

OscAppCmd audio(AudioCmd c) {
  return OscAppCmd{osc_cmd::Audio{std::move(c)}};
}

}  // namespace

std::optional<DeckId> parse_deck_number(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value >= DECK_COUNT)
      return std::nullopt;  // also keeps the sum from overflowing
  }
  return deck_at(value);
}

std::optional<OscAppCmd> command_for(std::string_view address, std::optional<float> numeric) {
  size_t first = address.find_first_not_of('/');
  if (first == std::string_view::npos)
    return std::nullopt;
  Parts parts{address.substr(first)};
  if (parts.next() != "deck" || parts.done)
    return std::nullopt;
  auto deck = parse_deck_number(parts.next());
  if (!deck || parts.done)
    return std::nullopt;
  std::string_view verb = parts.next();

  if (verb == "cue") {
    if (parts.done)
      return std::nullopt;
    std::string_view which = parts.next();  // parts after it do not matter
    if (which == "set")
      return audio(cmd::SetCue{*deck});
    if (which == "goto")
      return audio(cmd::GotoCue{*deck});
    return std::nullopt;
  }
  if (verb == "hotcue") {
    // /deck/N/hotcue/K or /deck/N/hotcue/K/clear, K = 1..4, nothing after.
    if (parts.done)
      return std::nullopt;
    const std::string_view k = parts.next();
    if (k.size() != 1 || k[0] < '1' || k[0] >= static_cast<char>('1' + HOT_CUE_COUNT))
      return std::nullopt;
    const auto slot = static_cast<uint8_t>(k[0] - '1');
    if (parts.done)
      return OscAppCmd{osc_cmd::HotCue{*deck, slot}};
    if (parts.next() == "clear" && parts.done)
      return OscAppCmd{osc_cmd::ClearHotCue{*deck, slot}};
    return std::nullopt;
  }
  if (!parts.done)
    return std::nullopt;  // exactly three parts

  if (verb == "play")
    return audio(cmd::Play{*deck});
  if (verb == "pause")
    return audio(cmd::Pause{*deck});
  if (verb == "stop")
    return audio(cmd::Stop{*deck});
  if (!numeric)
    return std::nullopt;
  float v = *numeric;
  if (verb == "seek")
    return audio(cmd::Seek{*deck, v});
  if (verb == "pitch")
    return OscAppCmd{osc_cmd::Pitch{*deck, v}};
  if (verb == "tempo")
    return OscAppCmd{osc_cmd::Tempo{*deck, v}};
  if (verb == "fader")
    return OscAppCmd{osc_cmd::Fader{*deck, v}};
  if (verb == "cutoff")
    return OscAppCmd{osc_cmd::Cutoff{*deck, v}};
  if (verb == "reverb")
    return OscAppCmd{osc_cmd::Reverb{*deck, v}};
  if (verb == "nudge")
    return OscAppCmd{osc_cmd::Nudge{*deck, v}};
  return std::nullopt;
}

bool OscDecoder::decode_message(std::span<const uint8_t> bytes, std::vector<OscAppCmd>& out) {
  if (bytes.empty())
    return false;
  // The OSC library reads 32- and 64-bit fields in place and takes a mutable
  // pointer: hand it an aligned private copy.
  scratch_.resize((bytes.size() + 7) / 8);
  std::memcpy(scratch_.data(), bytes.data(), bytes.size());
  int result = 0;
  LoMessagePtr m(lo_message_deserialise(scratch_.data(), bytes.size(), &result));
  if (!m)
    return false;
  // A decoded message starts with its NUL-terminated address.
  const char* path = reinterpret_cast<const char*>(bytes.data());
  std::string_view address(path, strnlen(path, bytes.size()));
  if (auto c = command_for(address, numeric_first(m.get())))
    out.push_back(std::move(*c));
  return true;
}

bool OscDecoder::decode(std::span<const uint8_t> datagram, std::vector<OscAppCmd>& out) {
  out.clear();
  if (!is_bundle(datagram)) {
    if (decode_message(datagram, out))
      return true;
    out.clear();
    return false;
  }
  // Bundles are walked without recursion: an inner bundle's elements sit
  // right where the outer walk continues, so only the end of each open
  // bundle needs remembering.
  bundle_ends_.clear();
  const uint8_t* base = datagram.data();
  size_t pos = 0;
  size_t end = datagram.size();
  auto open_bundle = [&](size_t start, size_t stop) {
    if (stop - start < BUNDLE_HEADER_BYTES)
      return false;
    bundle_ends_.push_back(stop);
    pos = start + BUNDLE_HEADER_BYTES;
    return true;
  };
  bool ok = open_bundle(0, end);
  while (ok && !bundle_ends_.empty()) {
    end = bundle_ends_.back();
    if (pos == end) {
      bundle_ends_.pop_back();
      continue;
    }
    if (end - pos < 4) {
      ok = false;
      break;
    }
    size_t size = read_be32(base + pos);
    pos += 4;
    if (size == 0 || size % 4 != 0 || size > end - pos) {
      ok = false;
      break;
    }
    std::span<const uint8_t> element(base + pos, size);
    if (is_bundle(element)) {
      ok = open_bundle(pos, pos + size);
    } else {
      ok = decode_message(element, out);
      pos += size;
    }
  }
  if (!ok)
    out.clear();
  return ok;
}

std::optional<std::vector<OscAppCmd>> decode_datagram(std::span<const uint8_t> datagram) {
  OscDecoder decoder;
  std::vector<OscAppCmd> out;
  if (!decoder.decode(datagram, out))
    return std::nullopt;
  return out;
}

}  // namespace tavrin
