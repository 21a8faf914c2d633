#pragma once
// The command line: at most one music folder and the two informational
// options. Parsed before anything else happens, so that --help and --version
// leave no log file and never touch the terminal. Main thread only.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"

namespace tavrin {

struct CommandLine {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  std::optional<std::filesystem::path> root;  // the first positional argument
};

// Options are recognised up to "--"; after it every argument is a folder name.
// The first of --help/-h and --version decides; an argument that starts with
// '-' and is not one of them is an error whose text names it (escaped, since
// it goes to the terminal). Positional arguments after the first are ignored.
Result<CommandLine> parse_command_line(std::span<const char* const> args);

// The text --help prints, and the line --version prints.
std::string usage_text();
std::string version_text();

}  // namespace tavrin
