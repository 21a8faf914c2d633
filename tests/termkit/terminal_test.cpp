// The terminal guard and the event reader on a real pseudo-terminal; the test
// plays the terminal on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "termkit/termkit.h"

using namespace termkit;
using namespace std::chrono_literals;

namespace {

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Everything the program wrote so far.
  std::string drain() const {
    std::string out;
    char buf[512];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  void type(std::string_view s) const { ASSERT_EQ(write(master, s.data(), s.size()), ssize_t(s.size())); }
};

// Plays a terminal that answers the device attributes query, and the kitty
// query too when `kitty` is set; returns what it read up to the queries.
std::thread answer_queries(const Pty& pty, bool kitty, std::string& seen) {
  return std::thread([&pty, kitty, &seen] {
    char buf[256];
    while (seen.find("\x1b[c") == std::string::npos) {
      pollfd p{pty.master, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = read(pty.master, buf, sizeof buf);
      if (n <= 0) return;
      seen.append(buf, size_t(n));
    }
    pty.type(std::string(kitty ? "\x1b[?0u" : "") + "x\x1b[?62;22c");
  });
}

bool raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & (ICANON | ECHO)) == 0;
}

}  // namespace

TEST(TerminalGuard, RefusesANonTerminalAndTouchesNothing) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto g = TerminalGuard::enter(in[0], out[1]);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "standard input is not a terminal");
  close(out[1]);
  char c;
  EXPECT_EQ(read(out[0], &c, 1), 0);  // not a byte written
  for (int fd : {in[0], in[1], out[0]}) close(fd);
}

TEST(TerminalGuard, EntersAndRestoresWithTheKittyProtocol) {
  Pty pty;
  ASSERT_FALSE(raw(pty.slave));
  std::string seen;
  std::thread term = answer_queries(pty, true, seen);
  {
    auto g = TerminalGuard::enter(pty.slave, pty.slave, 2000ms);
    term.join();
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_TRUE(g->kitty_keyboard());
    EXPECT_EQ(g->take_early_input(), "x");  // typed while the replies came in: kept
    EXPECT_TRUE(raw(pty.slave));
    EXPECT_EQ(seen.rfind("\x1b[?1049h\x1b[?25l\x1b[?u\x1b[c", 0), 0u);
    EXPECT_EQ(pty.drain(), "\x1b[>1u");
  }  // the destructor restores
  EXPECT_FALSE(raw(pty.slave));
  EXPECT_EQ(pty.drain(), "\x1b[<u\x1b[?1049l\x1b[?25h");
}

TEST(TerminalGuard, WithoutAKittyReplyPushesNothingAndRestoresOnce) {
  Pty pty;
  std::string seen;
  std::thread term = answer_queries(pty, false, seen);
  auto g = TerminalGuard::enter(pty.slave, pty.slave, 2000ms);
  term.join();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->kitty_keyboard());
  EXPECT_EQ(pty.drain(), "");
  EXPECT_TRUE(g->restore());
  EXPECT_FALSE(raw(pty.slave));
  EXPECT_EQ(pty.drain(), "\x1b[?1049l\x1b[?25h");
  EXPECT_TRUE(g->restore());  // a second time: nothing
  EXPECT_EQ(pty.drain(), "");
}

TEST(EventReader, ReadsKeysResizesAndALoneEsc) {
  Pty pty;
  termios t{};
  tcgetattr(pty.slave, &t);
  cfmakeraw(&t);
  tcsetattr(pty.slave, TCSANOW, &t);
  EventReader reader(pty.slave, "q");

  auto next = [&](std::chrono::milliseconds wait) {
    auto e = reader.poll_event(wait);
    EXPECT_TRUE(e) << e.error().message;
    return e ? *e : std::optional<Event>{};
  };
  EXPECT_EQ(next(0ms), Event{KeyEvent::chr('q')});  // early input comes first
  EXPECT_EQ(next(10ms), std::nullopt);               // nothing typed: the timeout passes

  pty.type("\x1b[1;5A\x03");
  EXPECT_EQ(next(1000ms), Event{KeyEvent::of(Key::Up, MOD_CTRL)});
  EXPECT_EQ(next(1000ms), Event{KeyEvent::chr('c', MOD_CTRL)});

  pty.type("\x1b");  // nothing follows: Esc once the short wait is over
  EXPECT_EQ(next(1000ms), Event{KeyEvent::of(Key::Esc)});

  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(next(1000ms), (Event{ResizeEvent{100, 30}}));
}

TEST(Terminal, PicksUpANewSizeAtDraw) {
  Pty pty;
  auto t = Terminal::create(pty.slave);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->area(), (Rect{0, 0, 80, 24}));
  ASSERT_TRUE(t->draw([](Buffer& b) { b.set_string(0, 0, "hi", Style{}); }));
  const std::string first = pty.drain();
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("hi"), std::string::npos);

  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 10;
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(t->draw([](Buffer& b) { b.set_string(0, 0, "hi", Style{}); }));
  EXPECT_EQ(t->area(), (Rect{0, 0, 40, 10}));
  const std::string second = pty.drain();
  EXPECT_NE(second.find("\x1b[2J"), std::string::npos);  // a full repaint after the resize
  EXPECT_NE(second.find("hi"), std::string::npos);
}
