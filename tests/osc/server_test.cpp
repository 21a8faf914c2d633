// The command server and the status output over real UDP sockets on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "osc/osc.h"
#include "osc/osc_test_util.h"

namespace tavrin {
namespace {

using test::bundle;
using test::Bytes;
using test::describe;
using test::osc;
using namespace std::chrono_literals;

in_addr ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}

// A UDP socket bound to `host`:`port` (0: any free port), closed on scope exit.
struct Udp {
  int fd = -1;
  explicit Udp(const char* host = "127.0.0.1", uint16_t port = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ip(host);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host << ":" << port;
  }
  ~Udp() { ::close(fd); }
  // Asks the kernel, since the constructor may have bound port 0 and left the choice to it.
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void send_to(uint16_t port, const Bytes& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = ip("127.0.0.1");
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  // One datagram, or empty after `timeout`.
  Bytes receive(std::chrono::milliseconds timeout = 2000ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
      return {};
    // Larger than the biggest possible UDP datagram, so nothing is cut off.
    Bytes b(65536);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    // A receive error gives an empty vector, the same result as a timeout.
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }
};

uint16_t free_port() {
  // The temporary socket is open while its port is read and closed before the caller gets the
  // number, so the caller can bind it.
  return Udp().port();
}

// The next command the server sent, or empty after two seconds.
std::optional<std::string> next(Receiver<OscAppCmd>& rx) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto c = rx.try_recv())
      return describe(*c);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Starts a server on a fresh port; the thread lives on after the test, its
// commands dropped once the receiver is gone.
struct Server {
  uint16_t port = free_port();
  Receiver<OscAppCmd> rx;
  // The receiver moves into the member so that the channel stays open as long as the test holds
  // this object; the sending end goes to the server.
  explicit Server(AllowList allow) {
    auto [tx, r] = make_channel<OscAppCmd>(OSC_CHANNEL_CAPACITY);
    rx = std::move(r);
    auto started = start_osc_server(port, std::move(tx), std::move(allow));
    EXPECT_TRUE(started) << (started ? "" : started.error().chain());
  }
};

bool thread_named(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  bool found = false;
  // If the directory could not be opened, the entry is null at once and the function returns
  // false.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Linux lists each thread as a directory here, with its name in comm; getline strips the
    // newline that follows the name.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      found = true;
  }
  if (d)
    ::closedir(d);
  return found;
}

TEST(OscServer, AppliesDatagramsInOrderAndSkipsBrokenOnes) {
  Server s(AllowList::loopback());
  EXPECT_TRUE(thread_named("osc-server"));
  Udp peer;
  peer.send_to(s.port, Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', 0});
  peer.send_to(s.port, osc("/deck/0/play"));
  peer.send_to(s.port, bundle({osc("/deck/1/fader", {0.5f}), bundle({osc("/deck/2/stop")})}));
  // Longer than the receive buffer: cut to 4096 bytes, which breaks it.
  peer.send_to(s.port, osc("/deck/3/play", {std::string(5000, 'x')}));
  peer.send_to(s.port, osc("/deck/3/cue/goto"));
  // Order is the proof: a command from the garbage or from the oversized Play 3 would arrive
  // before GotoCue 3 and displace an expected one.
  for (const char* want : {"Play 0", "Fader 1 0.5", "Stop 2", "GotoCue 3"})
    EXPECT_EQ(next(s.rx), want);
  // GotoCue 3 came from the last datagram sent, so the channel must be empty by now.
  EXPECT_EQ(s.rx.try_recv().has_value(), false);
}

TEST(OscServer, DropsSendersOutsideTheAllowList) {
  std::vector<std::string> warnings;
  Server s(parse_allow_list("127.0.0.1/32", &warnings));
  EXPECT_TRUE(warnings.empty());
  Udp outsider("127.0.0.2");
  Udp insider("127.0.0.1");
  outsider.send_to(s.port, osc("/deck/0/stop"));
  insider.send_to(s.port, osc("/deck/1/play"));
  // Datagrams are handled in arrival order: had the outsider's been let
  // through, its Stop would come first.
  EXPECT_EQ(next(s.rx), "Play 1");
  // The second round shows that the refusal still holds after an accepted datagram.
  outsider.send_to(s.port, osc("/deck/0/stop"));
  insider.send_to(s.port, osc("/deck/2/play"));
  EXPECT_EQ(next(s.rx), "Play 2");
}

TEST(OscServer, DefaultAllowsAllOfLoopback) {
  ::setenv(OSC_ALLOW_ENV, "", 1);  // empty means the default
  Server s(allow_list_from_env(nullptr));
  Udp other_loopback("127.0.0.2");
  other_loopback.send_to(s.port, osc("/deck/3/pause"));
  EXPECT_EQ(next(s.rx), "Pause 3");
}

TEST(OscServer, PortInUseIsReportedWithTheSystemText) {
  // Bound to all interfaces, this socket conflicts with a bind of the same port on any local IPv4
  // address, whichever one the server uses.
  Udp taken("0.0.0.0");
  auto [tx, rx] = make_channel<OscAppCmd>(OSC_CHANNEL_CAPACITY);
  auto r = start_osc_server(taken.port(), std::move(tx), AllowList::loopback());
  // Must be fatal, because the next line reads the error, which exists only on failure.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Address already in use");
}

TEST(AllowList, ParsesAddressesAndBlocks) {
  struct Case {
    const char* text;
    std::vector<const char*> allowed, refused;
    size_t warnings;
  };
  const Case cases[] = {
      {"", {"127.0.0.1", "127.255.0.9"}, {"128.0.0.1", "10.0.0.1", "0.0.0.0"}, 0},
      {" , ", {"127.0.0.1"}, {"10.0.0.1"}, 0},
      {"127.0.0.1/32", {"127.0.0.1"}, {"127.0.0.2", "10.0.0.1"}, 0},
      {"192.168.1.40, 10.0.0.0/8", {"192.168.1.40", "10.200.3.4"}, {"192.168.1.41", "127.0.0.1"}, 0},
      {"10.0.0.5/24", {"10.0.0.77"}, {"10.0.1.5"}, 0},  // host bits are masked off
      {"0.0.0.0/0", {"8.8.8.8", "127.0.0.1"}, {}, 0},
      {"bogus,10.1.2.3", {"10.1.2.3"}, {"127.0.0.1"}, 1},
      {"1.2.3.4/33,1.2.3.4/,256.1.1.1,1.2.3,::1,1.2.3.4/x", {"127.0.0.1"}, {"1.2.3.4"}, 7},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    AllowList list = parse_allow_list(c.text, &warnings);
    EXPECT_EQ(warnings.size(), c.warnings) << c.text;
    for (const char* a : c.allowed)
      EXPECT_TRUE(list.allows(ip(a))) << c.text << " should allow " << a;
    for (const char* a : c.refused)
      EXPECT_FALSE(list.allows(ip(a))) << c.text << " should refuse " << a;
  }
}

TEST(AllowList, WarningNamesTheEntryWithoutControlCharacters) {
  std::vector<std::string> warnings;
  parse_allow_list("10.0.0.1,ev\x1b[2Jil", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the ESC byte turns into "?"; the printable rest of the sequence stays, so the entry can
  // still be recognised.
  EXPECT_EQ(warnings[0], "TAVRIN_OSC_ALLOW: skipping \"ev?[2Jil\": not an IPv4 address or CIDR block");
}

// Decodes one received status message into "path types args...".
std::string decode_status(Bytes b) {
  // Failures come back as marker strings, so a failed comparison shows what went wrong.
  if (b.empty())
    return "<nothing>";
  lo_message m = lo_message_deserialise(b.data(), b.size(), nullptr);
  if (!m)
    return "<undecodable>";
  // The address is the first string in the datagram. It is read as a C string only after liblo has
  // accepted the message, which ensures its terminator.
  std::string out = reinterpret_cast<const char*>(b.data());
  const char* types = lo_message_get_types(m);
  out += fmt::format(" {}", types);
  lo_arg** argv = lo_message_get_argv(m);
  // types has one letter per argument and runs parallel to argv. Letters other than s and f appear
  // in the type string but print no value.
  for (int i = 0; types[i]; ++i) {
    // Arguments are only 4-byte aligned: no reads through the lo_arg union.
    if (types[i] == 's') {
      out += fmt::format(" {}", reinterpret_cast<const char*>(argv[i]));
    } else if (types[i] == 'f') {
      float f;
      std::memcpy(&f, argv[i], sizeof f);
      out += fmt::format(" {}", f);
    }
  }
  // types and argv belong to the message, so it is freed only after the last use of them.
  lo_message_free(m);
  return out;
}

TEST(StatusOutput, SendsEachMessageAsOneDatagram) {
  Udp peer;
  testing::internal::CaptureStderr();
  // The non-ASCII title must arrive as the same UTF-8 bytes.
  send_loaded(DeckId::S, "Night Drive – ünïcode.flac", peer.port());
  EXPECT_EQ(decode_status(peer.receive()), "/deck/2/loaded s Night Drive – ünïcode.flac");
  send_position(DeckId::A, position_fraction(441, 882), peer.port());
  EXPECT_EQ(decode_status(peer.receive()), "/deck/0/position f 0.5");
  send_vu(DeckId::X, 0.25f, 1.5f, peer.port());
  EXPECT_EQ(decode_status(peer.receive()), "/deck/3/vu ff 0.25 1.5");
  const OscArg none[] = {1.0f};
  send_osc("/x", none, peer.port());
  EXPECT_EQ(decode_status(peer.receive()), "/x f 1");

  // Nobody listening: lost without a word.
  uint16_t closed_port = free_port();
  // On loopback a closed port is answered with an ICMP error, which a socket may report only on a
  // later call; fifty sends give such an error the chance to surface.
  for (int i = 0; i < 50; ++i)
    send_vu(DeckId::A, 0.0f, 0.0f, closed_port);
  // The capture began before the first send, so the successful messages must be silent as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StatusOutput, SourceIsAFreshSocketPerMessage) {
  Udp peer;
  auto source_port = [&] {
    send_position(DeckId::Z, 0.0f, peer.port());
    pollfd p{peer.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    // Only the sender's address matters. The message takes 28 bytes: 20 for the padded address, 4
    // for the type tags and 4 for the float.
    char buf[64];
    ::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    return ntohs(from.sin_port);
  };
  // One socket kept open for both messages would show the same port twice.
  EXPECT_NE(source_port(), source_port());
}

TEST(StatusOutput, PositionFraction) {
  struct Case {
    uint64_t frames, total;
    float want;
  };
  // A total of zero gives 0 instead of a division by zero, and a position past the end gives 1,
  // even for the largest frame count. 0.25 is exact in binary, so the comparison needs no
  // tolerance.
  const Case cases[] = {{0, 0, 0.0f},     {5000, 0, 0.0f},  {0, 100, 0.0f},       {25, 100, 0.25f},
                        {100, 100, 1.0f}, {150, 100, 1.0f}, {UINT64_MAX, 1, 1.0f}};
  for (const auto& c : cases)
    EXPECT_EQ(position_fraction(c.frames, c.total), c.want) << c.frames << "/" << c.total;
}

}  // namespace
}  // namespace tavrin
