/*
 * Turns the argument vector into a CommandLine and holds the two texts for the informational
 * options. Nothing is printed here: the caller acts on the returned action, root or error, so
 * parsing has no side effects.
 */
#include "command_line.h"

#include <fmt/format.h>

#include <string_view>

#ifndef TAVRIN_VERSION
#error "TAVRIN_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace tavrin {
namespace {

// An argument echoed back must not be able to steer the terminal: control
// bytes and the backslash are written as escapes.
std::string escaped(std::string_view arg) {
  std::string out;
  // Reading bytes as unsigned keeps UTF-8 bytes (0x80 and up) from comparing below 0x20 where char
  // is signed. ESC comes out as \x1b; a typed backslash becomes \x5c, so it cannot pass for an
  // escape made here.
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f || c == '\\')
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

Result<CommandLine> parse_command_line(std::span<const char* const> args) {
  CommandLine cl;
  bool options_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and an empty argument count as positional. After "--" this test fails for the
    // rest, so "-- -mixes" makes "-mixes" the root.
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "--help" || arg == "-h") {
        cl.action = CommandLine::Action::Help;
        return cl;
      } else if (arg == "--version") {
        cl.action = CommandLine::Action::Version;
        return cl;
      } else {
        return fail(fmt::format("unknown option '{}' (tavrin --help lists the options)", escaped(arg)));
      }
    } else if (!cl.root) {
      // Later positionals fall through silently, but the loop goes on, so an unknown option after
      // the folder still fails.
      cl.root = std::filesystem::path(arg);
    }
  }
  return cl;
}

std::string usage_text() {
  return "Usage: tavrin [OPTION] [MUSIC_FOLDER]\n"
         "A full-screen terminal DJ player: four decks, each its own PipeWire stream.\n"
         "\n"
         "MUSIC_FOLDER is the folder the file selector lists (default: the current one).\n"
         "\n"
         "Options:\n"
         "  -h, --help     print this help and exit\n"
         "      --version  print the version and exit\n"
         "      --         take the next argument as the folder, even if it starts with -\n"
         "\n"
         "Environment: TAVRIN_LOG (log filter, e.g. info), TAVRIN_OSC_ALLOW (OSC\n"
         "senders), XDG_CACHE_HOME (where the file index is cached).\n"
         "Log: /tmp/tavrin.log. OSC: UDP port 9000 in, 127.0.0.1:9001 out.\n"
         "Keys, files and OSC addresses: man tavrin\n";
}

std::string version_text() {
  return "tavrin " TAVRIN_VERSION "\n";
}

}  // namespace tavrin
