#pragma once
// The signals that must not leave the terminal broken. The handlers only
// record what arrived in lock-free flags; the main loop polls them and does
// the work: restore the terminal and end, or give the terminal back while the
// process is stopped and take it again when it continues.
//
// Threads: install(), the take_*() calls and stop_self() belong to the main
// thread; the handlers may run on any thread.
namespace tavrin::signals {

// SIGTERM, SIGHUP, SIGINT and SIGQUIT end the program; SIGTSTP stops it;
// SIGCONT continues it.
void install();

// The ending signal that arrived, or 0. Stays set once set.
int termination();
// Whether a stop was asked for since the last call (clears it).
bool take_stop();
// Whether the process was continued since the last call (clears it).
bool take_continue();
// Anything the main loop must act on.
bool pending();

// Stops the process the way SIGTSTP would have without our handler, and
// returns once it is continued.
void stop_self();

// The exit status for an ending signal: 128 + its number.
inline int exit_status(int signal_number) {
  return 128 + signal_number;
}

}  // namespace tavrin::signals
