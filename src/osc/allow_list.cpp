/*
 * Turns a comma-separated list of IPv4 addresses and CIDR blocks into an AllowList and tests
 * senders against it. parse_allow_list() cuts and trims the entries, parse_entry() makes a network
 * and mask of each, and bad ones are skipped. If no block results, the loopback network is used
 * instead. Addresses stay in host byte order from parse_ipv4() to allows(), so masks apply as
 * plain integers.
 */
#include <arpa/inet.h>

#include <fmt/format.h>
#include <cstdlib>

#include <optional>

#include "osc/osc.h"

namespace tavrin {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  std::string z(text);  // inet_pton wants a terminated string
  in_addr a{};
  if (inet_pton(AF_INET, z.c_str(), &a) != 1)
    return std::nullopt;
  return ntohl(a.s_addr);
}

std::optional<unsigned> parse_prefix(std::string_view text) {
  // Two digits at most keep v under 100, so the sum below cannot overflow; "24" takes it from 0 to
  // 2 to 24.
  if (text.empty() || text.size() > 2)
    return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 32)
    return std::nullopt;
  return v;
}

std::optional<AllowList::Block> parse_entry(std::string_view entry) {
  size_t slash = entry.find('/');
  auto ip = parse_ipv4(entry.substr(0, slash));
  if (!ip)
    return std::nullopt;
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    auto p = parse_prefix(entry.substr(slash + 1));
    if (!p)
      return std::nullopt;
    prefix = *p;
  }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0, whose zero
  // mask matches every sender. Prefix 24 shifts by 8 and gives 0xffffff00.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  // Host bits are cleared because allows() compares the masked sender with network exactly.
  return AllowList::Block{*ip & mask, mask};
}

// The text goes to the terminal: keep control characters out of it.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

}  // namespace

AllowList AllowList::loopback() {
  AllowList list;
  list.blocks_.push_back(Block{0x7f000000u, 0xff000000u});
  return list;
}

bool AllowList::allows(in_addr sender) const {
  uint32_t host = ntohl(sender.s_addr);
  for (const auto& b : blocks_) {
    if ((host & b.mask) == b.network)
      return true;
  }
  return false;
}

AllowList parse_allow_list(std::string_view text, std::vector<std::string>* warnings) {
  AllowList list;
  bool any_entry = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    // Empty entries, as after a trailing comma, are passed over without a warning.
    if (!entry.empty()) {
      any_entry = true;
      if (auto b = parse_entry(entry)) {
        list.blocks_.push_back(*b);
      } else if (warnings) {
        warnings->push_back(
            fmt::format("{}: skipping \"{}\": not an IPv4 address or CIDR block", OSC_ALLOW_ENV, printable(entry)));
      }
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  // An unset variable ends here too: its empty text holds no entry, so loopback is returned
  // without a warning.
  if (list.blocks_.empty()) {
    if (any_entry && warnings) {
      warnings->push_back(fmt::format("{}: no valid entry, OSC accepted from this machine only", OSC_ALLOW_ENV));
    }
    return AllowList::loopback();
  }
  return list;
}

AllowList allow_list_from_env(std::vector<std::string>* warnings) {
  const char* v = std::getenv(OSC_ALLOW_ENV);
  return parse_allow_list(v ? v : "", warnings);
}

}  // namespace tavrin
