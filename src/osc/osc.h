#pragma once
// OSC remote control: the inbound command server (UDP, "osc-server" thread)
// and the outbound status messages sent by the controller.
#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "osc/osc_cmd.h"
#include "osc/packet.h"
#include "util/channel.h"
#include "util/error.h"

namespace tavrin {

// Replaces the default allow-list of senders: comma-separated IPv4 addresses
// or CIDR blocks, e.g. "127.0.0.1,192.168.1.40/32".
inline constexpr const char* OSC_ALLOW_ENV = "TAVRIN_OSC_ALLOW";

// Which senders may drive the decks. The port listens on every interface so
// that a controller on another machine can be admitted, but by default only
// this machine (127.0.0.0/8) is: anyone on the same network could otherwise
// stop a live set. Immutable after parsing; copied into the server thread.
class AllowList {
 public:
  struct Block {
    uint32_t network;  // host byte order, already masked
    uint32_t mask;
  };

  // 127.0.0.0/8.
  static AllowList loopback();

  bool allows(in_addr sender) const;
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  friend AllowList parse_allow_list(std::string_view, std::vector<std::string>*);
  std::vector<Block> blocks_;
};

// Parses "a.b.c.d" and "a.b.c.d/n" entries separated by commas (spaces around
// them allowed). An entry that does not parse is skipped and described in
// `warnings`. Empty text, or no valid entry at all, gives loopback only.
AllowList parse_allow_list(std::string_view text, std::vector<std::string>* warnings);

// parse_allow_list over the environment variable (unset counts as empty).
AllowList allow_list_from_env(std::vector<std::string>* warnings);

// Binds UDP 0.0.0.0:`port`, logs "OSC listening on :{port}" and starts the
// detached thread "osc-server", which drops datagrams from senders that
// `allow` refuses, decodes the rest and sends their commands to `tx`
// (blocking while the channel is full). Errors carry the OS's text.
Result<void> start_osc_server(uint16_t port, Sender<OscAppCmd> tx, AllowList allow);

// One argument of an outgoing message: float32 or string.
using OscArg = std::variant<float, std::string_view>;

// Encodes one message and sends it from a fresh UDP socket to
// 127.0.0.1:`port`. Every failure is silent: the message is simply lost.
// Threads: the controller thread (any thread would do; nothing is shared).
void send_osc(std::string_view address, std::span<const OscArg> args, uint16_t port = OSC_OUT_PORT);

// min(frames / total, 1) in 32-bit floats; 0 while the total is unknown.
float position_fraction(uint64_t frames, uint64_t total_frames);

// "/deck/{n}/loaded" with the track's name.
void send_loaded(DeckId deck, std::string_view name, uint16_t port = OSC_OUT_PORT);
// "/deck/{n}/position" with the fraction of the track played.
void send_position(DeckId deck, float fraction, uint16_t port = OSC_OUT_PORT);
// "/deck/{n}/vu" with the left and right levels.
void send_vu(DeckId deck, float left, float right, uint16_t port = OSC_OUT_PORT);

}  // namespace tavrin
