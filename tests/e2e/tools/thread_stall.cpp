// Stalls one thread of a running program in the middle of its work, the way
// a loaded machine does, while its other threads run on.
//
//   thread_stall PID COUNT MIN_MS MAX_MS GAP_MS
//       finds PID's real-time (SCHED_FIFO or SCHED_RR) thread, the one that
//       renders the audio, and COUNT times, GAP_MS apart, stops it for
//       MIN_MS to MAX_MS (seeded, so every run is the same). A stall is
//       only started while the thread is busy (stopped outside any system
//       call, or in one other than waiting for events): stopped while idle
//       it would only delay the next cycle, which the graph waits for.
//       Prints one line per stall: "stall MS tries". Exit status 1 when the
//       thread cannot be found or traced.
//
// The thread is traced on its own (ptrace on its task id), so nothing else
// in the program stops.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

constexpr int SCHED_FIFO_POLICY = 1, SCHED_RR_POLICY = 2;
// Waits for events (epoll_wait, epoll_pwait, epoll_pwait2 on x86-64): the
// thread is between cycles.
constexpr long IDLE_SYSCALLS[] = {232, 281, 441};
// How often to look for the thread at work before giving a stall up.
constexpr int MAX_TRIES = 2000;

// The scheduling policy of a task: field 41 of its stat line, counted after
// the command name (which may hold spaces) closes with ')'.
int policy_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line))
    return -1;
  const size_t close = line.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 41 && rest >> field; ++i)
    if (i == 41)
      return std::atoi(field.c_str());
  return -1;
}

pid_t realtime_thread(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d)
    return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    const int policy = policy_of(dir + "/" + e->d_name + "/stat");
    if (policy == SCHED_FIFO_POLICY || policy == SCHED_RR_POLICY) {
      found = static_cast<pid_t>(std::atoi(e->d_name));
      break;
    }
  }
  closedir(d);
  return found;
}

// Stopped, is the thread at work? Its syscall file reads "-1 ..." outside
// any system call, else the call's number.
bool busy(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = 0;
  if (!(in >> nr))
    return false;
  for (long idle : IDLE_SYSCALLS)
    if (nr == idle)
      return false;
  return true;
}

void sleep_ms(double ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms - 1000.0 * static_cast<time_t>(ms / 1000)) * 1e6)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool stop(pid_t tid) {
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
    return false;
  int status = 0;
  return waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: thread_stall PID COUNT MIN_MS MAX_MS GAP_MS\n");
    return 2;
  }
  const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const double min_ms = std::atof(argv[3]), max_ms = std::atof(argv[4]), gap_ms = std::atof(argv[5]);
  const pid_t tid = realtime_thread(pid);
  if (tid <= 0) {
    std::fprintf(stderr, "thread_stall: no real-time thread in %d\n", pid);
    return 1;
  }
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "thread_stall: cannot trace %d: %s\n", tid, std::strerror(errno));
    return 1;
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> length(min_ms, max_ms), pause(0.1, 2.0);
  for (int i = 0; i < count; ++i) {
    sleep_ms(gap_ms);
    int tries = 0;
    for (; tries < MAX_TRIES; ++tries) {
      if (!stop(tid)) {
        std::fprintf(stderr, "thread_stall: thread %d is gone\n", tid);
        return 1;
      }
      if (busy(pid, tid))
        break;
      ptrace(PTRACE_CONT, tid, nullptr, nullptr);
      sleep_ms(pause(rng));
    }
    if (tries == MAX_TRIES)
      continue;  // never caught at work: no stall this time
    const double ms = length(rng);
    sleep_ms(ms);
    ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    std::printf("stall %.1f %d\n", ms, tries + 1);
    std::fflush(stdout);
  }
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return 0;
}
