#pragma once
// The terminal itself: the guard that puts it into full-screen raw mode, the
// diffing Terminal that draws frames, and the input reader. Main thread only.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "termkit/buffer.h"
#include "termkit/keys.h"

namespace termkit {

// A failed terminal operation, with the operating system's text when there is one.
struct Error {
  std::string message;
};
template <class T>
using Result = std::expected<T, Error>;

// Raw mode, alternate screen and hidden cursor for its lifetime. When the
// terminal answers the kitty keyboard query, its disambiguate mode is pushed
// too, so that Ctrl+Shift+C and Alt+C arrive apart from Ctrl+C.
// The destructor undoes everything on every path; restore() does it early and
// reports the first step that failed.
class TerminalGuard {
 public:
  // Fails without touching anything when `in_fd` is not a terminal.
  static Result<TerminalGuard> enter(int in_fd = 0, int out_fd = 1,
                                     std::chrono::milliseconds kitty_timeout = std::chrono::milliseconds(150));
  TerminalGuard(TerminalGuard&& o) noexcept;
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  ~TerminalGuard();

  // Pops the kitty mode, leaves raw mode, leaves the alternate screen, shows
  // the cursor. Later calls (and the destructor) do nothing.
  Result<void> restore();
  // Gives the terminal back as restore() does, but stays able to take it
  // again: for a stop (Ctrl+Z), followed by resume() when continued.
  Result<void> suspend();
  // Raw mode, the alternate screen, the hidden cursor (and the kitty mode)
  // again; also after a stop we did not see coming, whatever the shell left.
  Result<void> resume();
  bool kitty_keyboard() const { return kitty_; }
  // Keys typed while the kitty query was answered; hand them to EventReader.
  std::string take_early_input() { return std::move(early_input_); }

 private:
  TerminalGuard() = default;
  Result<void> give_back();
  struct Saved;
  std::unique_ptr<Saved> saved_;
  int in_fd_ = -1, out_fd_ = -1;
  bool active_ = false;
  bool suspended_ = false;
  bool kitty_ = false;
  std::string early_input_;
};

// The bytes that bring a terminal showing `prev` to `next` (same area): only
// changed cells, a cursor move only where the next changed cell is not where
// the cursor already is, style escapes only when the style changes, palette
// colours as 38;5;N / 48;5;N and RGB as 38;2;R;G;B. Appended to `out`; ends
// with the style reset when it changed any style.
void diff_buffers(const Buffer& prev, const Buffer& next, std::string& out);

// Draws whole frames: the callback paints the current buffer, then only the
// cells that differ from the previous frame are written, in one write wrapped
// in synchronized output (DEC 2026). A new terminal size is picked up at draw
// and forces a full repaint.
class Terminal {
 public:
  // Sized from `out_fd`'s terminal.
  static Result<Terminal> create(int out_fd = 1);
  // A fixed size and no terminal behind it (tests, benchmarks): draw() then
  // only fills last_frame().
  static Terminal headless(uint16_t width, uint16_t height);

  Result<void> draw(const std::function<void(Buffer&)>& paint);
  Rect area() const { return current_.area(); }
  // Forces the next draw to repaint every cell (after something else wrote to the screen).
  void invalidate() { full_repaint_ = true; }
  // The bytes of the last frame (kept for tests and benchmarks).
  const std::string& last_frame() const { return out_; }

 private:
  Terminal() = default;
  Result<Rect> query_size() const;

  int fd_ = -1;
  Buffer current_, previous_;
  bool full_repaint_ = true;
  std::string out_;
};

struct ResizeEvent {
  uint16_t width, height;
  bool operator==(const ResizeEvent&) const = default;
};
using Event = std::variant<KeyEvent, ResizeEvent>;

// Reads keys from the terminal without blocking beyond the timeout it is given.
class EventReader {
 public:
  explicit EventReader(int in_fd = 0, std::string early_input = {});
  // Returns as soon as an event is ready, or nothing when `timeout` passed.
  // A lone ESC becomes Esc once nothing followed it for ESC_WAIT. A resize is
  // noticed by comparing the terminal size when the wait ends.
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout);

  static constexpr std::chrono::milliseconds ESC_WAIT{25};

 private:
  int fd_;
  KeyDecoder decoder_;
  std::optional<std::chrono::steady_clock::time_point> partial_since_;
  uint16_t width_ = 0, height_ = 0;
};

}  // namespace termkit
