#include "util/signals.h"

#include <signal.h>

#include <atomic>

namespace tavrin::signals {
namespace {

std::atomic<int> g_termination{0};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_continue{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");

constexpr int ENDING[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void on_end(int sig) {
  int none = 0;
  g_termination.compare_exchange_strong(none, sig);  // the first one decides the status
}
void on_stop(int) {
  g_stop.store(true);
}
void on_continue(int) {
  g_continue.store(true);
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // no other thread should see EINTR because of us
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void install() {
  for (int sig : ENDING)
    set_handler(sig, on_end);
  set_handler(SIGTSTP, on_stop);
  set_handler(SIGCONT, on_continue);
}

int termination() {
  return g_termination.load();
}

bool take_stop() {
  return g_stop.exchange(false);
}

bool take_continue() {
  return g_continue.exchange(false);
}

bool pending() {
  return g_termination.load() != 0 || g_stop.load() || g_continue.load();
}

void stop_self() {
  // With the default action back in place, SIGTSTP stops every thread of the
  // process and the shell sees an ordinary job stop.
  set_handler(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);
  // Here once continued (SIGCONT also set the continue flag).
  set_handler(SIGTSTP, on_stop);
}

}  // namespace tavrin::signals
