// tavrin: entry point, startup and shutdown.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app.h"
#include "audio/engine.h"
#include "command_line.h"
#include "osc/osc_cmd.h"
#include "osc/osc.h"
#include "termkit/terminal.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/signals.h"
#include "util/stderr_to_log.h"

namespace {

using namespace tavrin;

int report(const Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.chain().c_str());
  return 1;
}

std::filesystem::path music_root(const std::optional<std::filesystem::path>& given) {
  if (given)
    return *given;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

// The event loop, with job control between its runs: a stop gives the
// terminal back and stops the process; a continue takes the terminal again
// and redraws it whole. Returns when the user quits, an ending signal came
// or the terminal failed.
Result<void> run_loop(App& app, termkit::TerminalGuard& guard, termkit::Terminal& terminal,
                      termkit::EventReader& input) {
  for (;;) {
    auto outcome = app.event_loop(terminal, input);
    if (!outcome || signals::termination() != 0) return outcome;
    if (signals::take_stop()) {
      if (auto r = guard.suspend(); !r) return fail(r.error().message);
      signals::stop_self();
      (void)signals::take_continue();
    } else if (!signals::take_continue()) {
      return outcome;  // the user quit
    }
    if (auto r = guard.resume(); !r) return fail(r.error().message);
    terminal.invalidate();
    app.dirty = true;
  }
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run(const CommandLine& command_line) {
  // 1-2. The log, with its filter from the environment.
  std::vector<std::string> warnings;
  auto filter = log::parse_filter(env(log::FILTER_ENV), &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "tavrin: %s\n", w.c_str());
  if (auto r = log::init(log::LOG_PATH, std::move(filter)); !r) return report(r.error());

  // 3-4.
  std::fprintf(stderr, "tavrin: logs → %s\n", log::LOG_PATH);
  log::info("tavrin", "tavrin starting");

  // 5-7. The OSC server, obeying only allowed senders.
  auto root = music_root(command_line.root);
  std::vector<std::string> allow_warnings;
  auto allow = allow_list_from_env(&allow_warnings);
  for (const auto& w : allow_warnings) std::fprintf(stderr, "tavrin: %s\n", w.c_str());
  auto [osc_tx, osc_rx] = make_channel<OscAppCmd>(OSC_CHANNEL_CAPACITY);
  if (auto r = start_osc_server(OSC_IN_PORT, std::move(osc_tx), std::move(allow)); !r) return report(r.error());

  // 8.
  App app(std::move(osc_rx), std::move(root));

  Result<void> outcome;
  {
    // From here on SIGTERM, SIGHUP, SIGINT and SIGQUIT end the program
    // through the loop, which puts the terminal back first.
    signals::install();
    // 9. Raw mode and the alternate screen; the guard restores both on every path.
    auto guard = termkit::TerminalGuard::enter();
    if (!guard) return report(Error{guard.error().message, {}});
    {
      // Nothing a library prints may land on the screen.
      log::StderrToLog stderr_to_log;
      auto terminal = termkit::Terminal::create();
      if (!terminal) {
        outcome = fail(terminal.error().message);
      } else {
        termkit::EventReader input(0, guard->take_early_input());
        // 10.
        auto engine = AudioEngine::create();
        if (!engine) {
          outcome = std::unexpected(engine.error());
        } else {
          app.attach_engine(std::move(*engine));
          // 11.
          outcome = run_loop(app, *guard, *terminal, input);
        }
      }
    }
    // Shutdown 1-3: leave raw mode and the alternate screen, show the cursor.
    auto restored = guard->restore();
    if (int sig = signals::termination(); sig != 0) return signals::exit_status(sig);
    if (!restored) return report(Error{restored.error().message, {}});
  }
  if (!outcome) return report(outcome.error());
  return 0;
}

// --help and --version answer on standard output and leave everything else
// alone; a command line we do not understand is a usage error (status 2).
std::optional<int> answer_command_line(const Result<CommandLine>& command_line) {
  if (!command_line) {
    std::fprintf(stderr, "Error: %s\n", command_line.error().chain().c_str());
    return 2;
  }
  if (command_line->action == CommandLine::Action::Run)
    return std::nullopt;
  std::string text = command_line->action == CommandLine::Action::Help ? usage_text() : version_text();
  bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto command_line = parse_command_line(std::span<const char* const>(argv, static_cast<size_t>(argc)));
  if (auto status = answer_command_line(command_line))
    return *status;
  int status = run(*command_line);
  // The engine, OSC and loader threads are detached and still running: end
  // the process here rather than run static destructors under their feet.
  // Only our own stream is flushed: flushing every stream would wait on one
  // that a stuck thread holds.
  std::fflush(stdout);
  std::_Exit(status);
}
