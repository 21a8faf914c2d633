#include "util/stderr_to_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace tavrin::log {
namespace {

constexpr const char* TARGET = "stderr";
// A library stuck printing in a loop must not fill the disk.
constexpr unsigned MAX_LINES = 10000;
constexpr size_t MAX_LINE_BYTES = 4096;

void drain(int fd) {
  std::string line;
  unsigned lines = 0;
  char buf[4096];
  auto emit = [&] {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.pop_back();
    if (!line.empty() && lines <= MAX_LINES) {
      ++lines;
      write(TARGET, Level::Error,
            lines == MAX_LINES ? std::string("further output on standard error is dropped") : line);
    }
    line.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || line.size() >= MAX_LINE_BYTES)
        emit();
      if (buf[i] != '\n')
        line.push_back(buf[i]);
    }
  }
  emit();
  ::close(fd);
}

}  // namespace

StderrToLog::StderrToLog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return;
  // A writer must never wait on us (some write from the real-time thread):
  // when the pipe is full their text is lost, not their time.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::fflush(stderr);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(fds[1], 2) < 0) {
    if (saved >= 0)
      ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  try {
    std::thread(drain, fds[0]).detach();
  } catch (const std::system_error&) {
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[0]);
    return;
  }
  saved_fd_ = saved;
}

StderrToLog::~StderrToLog() {
  if (saved_fd_ < 0)
    return;
  std::fflush(stderr);
  // The pipe's last write end goes with this: the reader sees its end.
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
}

}  // namespace tavrin::log
