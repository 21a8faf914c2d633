// Watches for the whole machine stopping: a thread at the top real-time
// priority asks to wake every millisecond and logs each wake-up that came
// late by at least MIN_MS. Nothing else on the machine can hold up such a
// thread for long, so a late wake-up means every process stood still (a
// virtual machine whose host took its CPUs away, seen here for 20-230 ms
// under load); a whole-program timing measured across one says nothing of
// the program.
//
//   stall_watch SECONDS MIN_MS > LOG
//       first line "priority realtime" or "priority normal" (when the
//       scheduler refuses: then the log also holds ordinary waits for a
//       CPU, and callers should not rely on it); then one line per late
//       wake-up: "from_s to_s" on the wall clock (CLOCK_REALTIME seconds),
//       from when it should have woken to when it did.
//   stall_watch during LOG FROM_S TO_S
//       prints the longest stall (ms) overlapping [FROM_S, TO_S], 0 when
//       none; exits 2 when LOG was not written at real-time priority.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int watch(double duration_s, double min_ms) {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  const bool realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("priority %s\n", realtime ? "realtime" : "normal");
  timespec next{}, now{}, wall{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const double end = seconds(next) + duration_s;
  for (;;) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double late = seconds(now) - seconds(next);
    if (late * 1000.0 >= min_ms) {
      clock_gettime(CLOCK_REALTIME, &wall);
      std::printf("%.6f %.6f\n", seconds(wall) - late, seconds(wall));
    }
    if (seconds(now) >= end)
      return 0;
    next = now;
  }
}

int during(const char* path, double from, double to) {
  FILE* f = std::fopen(path, "r");
  if (!f)
    return 1;
  char priority[32] = {};
  if (std::fscanf(f, "priority %31s", priority) != 1) {
    std::fclose(f);
    return 1;
  }
  double a = 0.0, b = 0.0, longest = 0.0;
  while (std::fscanf(f, "%lf %lf", &a, &b) == 2) {
    if (b >= from && a <= to)
      longest = std::max(longest, (b - a) * 1000.0);
  }
  std::fclose(f);
  std::printf("%.1f\n", longest);
  return std::strcmp(priority, "realtime") == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3)
    return watch(std::atof(argv[1]), std::atof(argv[2]));
  if (argc == 5 && std::strcmp(argv[1], "during") == 0)
    return during(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: stall_watch SECONDS MIN_MS | stall_watch during LOG FROM_S TO_S\n");
  return 2;
}
