/*
 * Turns deck status into OSC datagrams for a listener on this machine. The per-deck senders build
 * an address from the deck's index, put their values in a local array in wire order and hand both
 * to send_osc, which encodes and sends them before returning. Socket, message and buffer live for
 * one call, so calls need no set-up or order.
 */
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "osc/osc.h"

namespace tavrin {
namespace {

struct LoMessageFree {
  void operator()(lo_message m) const { lo_message_free(m); }
};

// Closes the per-message socket on every path.
struct SocketCloser {
  int fd;
  ~SocketCloser() {
    if (fd >= 0)
      ::close(fd);
  }
};

}  // namespace

void send_osc(std::string_view address, std::span<const OscArg> args, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketCloser closer{fd};
  if (fd < 0)
    return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free source port, so concurrent sends do not collide.
  local.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return;

  std::unique_ptr<std::remove_pointer_t<lo_message>, LoMessageFree> m(lo_message_new());
  if (!m)
    return;
  for (const auto& a : args) {
    int rc = 0;
    if (const float* f = std::get_if<float>(&a)) {
      rc = lo_message_add_float(m.get(), *f);
    } else {
      std::string s(std::get<std::string_view>(a));  // the encoder wants a terminated string
      rc = lo_message_add_string(m.get(), s.c_str());
    }
    // Give up entirely: a message short of an argument would shift the meaning of those after it.
    if (rc != 0)
      return;
  }
  std::string path(address);
  // The length depends on the address as well as the arguments, so the same path must go to both
  // calls.
  size_t size = lo_message_length(m.get(), path.c_str());
  if (size == 0)
    return;
  std::vector<char> bytes(size);
  if (lo_message_serialise(m.get(), path.c_str(), bytes.data(), &size) == nullptr)
    return;

  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dest.sin_port = htons(port);
  // Fire and forget: no peer listening, a full buffer or a down network all
  // just lose this one message.
  (void)::sendto(fd, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest),
                 sizeof dest);
}

float position_fraction(uint64_t frames, uint64_t total_frames) {
  // Without this, 0 / 0 would give NaN, which std::min here would pass through.
  if (total_frames == 0)
    return 0.0f;
  // A position past the end is capped: 150 of 100 frames gives 1.5, returned as 1.
  return std::min(static_cast<float>(frames) / static_cast<float>(total_frames), 1.0f);
}

void send_loaded(DeckId deck, std::string_view name, uint16_t port) {
  // Only views the name; send_osc copies the text before this array goes away.
  const OscArg args[] = {name};
  send_osc(fmt::format("/deck/{}/loaded", index_of(deck)), args, port);
}

void send_position(DeckId deck, float fraction, uint16_t port) {
  const OscArg args[] = {fraction};
  send_osc(fmt::format("/deck/{}/position", index_of(deck)), args, port);
}

void send_vu(DeckId deck, float left, float right, uint16_t port) {
  const OscArg args[] = {left, right};
  send_osc(fmt::format("/deck/{}/vu", index_of(deck)), args, port);
}

}  // namespace tavrin
