#pragma once
// While the full-screen UI is up, whatever any library writes to standard
// error (a stretcher's warning, a decoder's complaint) goes to the log
// instead of over the screen.
//
// Threads: begin()/end() on the main thread; a detached reader thread turns
// the captured bytes into log lines (target "stderr").
namespace tavrin::log {

class StderrToLog {
 public:
  // Points descriptor 2 at a pipe drained into the log. When that cannot be
  // set up, standard error is left as it is.
  StderrToLog();
  // Points descriptor 2 back at what it was.
  ~StderrToLog();
  StderrToLog(const StderrToLog&) = delete;
  StderrToLog& operator=(const StderrToLog&) = delete;

  bool active() const { return saved_fd_ >= 0; }

 private:
  int saved_fd_ = -1;
};

}  // namespace tavrin::log
