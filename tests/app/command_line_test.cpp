/*
 * Checks how an argument list becomes an action with an optional music folder, or an error, and
 * what the help and version texts contain. Each table row passes through parse, which puts the
 * program name in front and hands the list to parse_command_line. The result is either a
 * CommandLine to inspect or an error whose chained text is searched for the offending option.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Action = CommandLine::Action;

// Takes the vector by value, so inserting the program name leaves the table row as it was.
Result<CommandLine> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavrin");
  return parse_command_line(args);
}

TEST(CommandLine, ActionsAndTheMusicFolder) {
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {{}, Action::Run, std::nullopt},
      {{"/music"}, Action::Run, "/music"},
      {{"/music", "/other"}, Action::Run, "/music"},  // only the first folder counts
      {{"-"}, Action::Run, "-"},                      // a lone dash is a name, not an option
      {{"--", "-weird"}, Action::Run, "-weird"},
      {{"--", "--help"}, Action::Run, "--help"},
      {{"/music", "--", "-x"}, Action::Run, "/music"},
      {{"--help"}, Action::Help, std::nullopt},
      {{"-h"}, Action::Help, std::nullopt},
      {{"/music", "--help"}, Action::Help, std::nullopt},
      {{"--version"}, Action::Version, std::nullopt},
      {{"--version", "--bogus"}, Action::Version, std::nullopt},  // the first option decides
      {{"--help", "--version"}, Action::Help, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.args)
      shown += std::string(a) + " ";
    auto r = parse(c.args);
    // An assertion, because the lines below dereference r; a failure ends the whole test, later
    // rows included.
    ASSERT_TRUE(r) << shown << r.error().chain();
    EXPECT_EQ(r->action, c.action) << shown;
    if (c.action == Action::Run) {
      ASSERT_EQ(r->root.has_value(), c.root.has_value()) << shown;
      if (c.root) {
        EXPECT_EQ(r->root->string(), *c.root) << shown;
      }
    }
  }
}

TEST(CommandLine, UnknownOptionsAreErrorsThatNameThemSafely) {
  struct Case {
    std::vector<const char*> args;
    // The option as the message must quote it, after escaping: a backslash itself becomes \x5c, so
    // --a\b reads --a\x5cb.
    std::string named;
  };
  const Case cases[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"-v"}, "'-v'"},
      {{"--help=x"}, "'--help=x'"},
      {{"--Help"}, "'--Help'"},
      {{"/music", "-x", "--help"}, "'-x'"},
      // Escape sequences and other control bytes never reach the terminal raw.
      {{"-\x1b]0;owned\x07"}, "'-\\x1b]0;owned\\x07'"},
      {{"--a\\b"}, "'--a\\x5cb'"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << c.named;
    std::string text = r.error().chain();
    EXPECT_NE(text.find("unknown option " + c.named), std::string::npos) << text;
    // Unsigned, so that bytes from 0x80 up do not compare as negative where char is signed.
    for (unsigned char ch : text)
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << text;
  }
}

TEST(CommandLine, HelpNamesEveryOptionAndVersionIsOneLine) {
  std::string help = usage_text();
  for (const char* option : {"--help", "-h", "--version", "--", "MUSIC_FOLDER", "man tavrin"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  // It fits an 80-column terminal without wrapping.
  for (size_t at = 0, end; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    // Must stop the test: with npos as end, at = end + 1 wraps to 0 and the loop would start over
    // forever.
    ASSERT_NE(end, std::string::npos) << "ends in a line feed";
    EXPECT_LT(end - at, 80u) << help.substr(at, end - at);
  }
  std::string version = version_text();
  EXPECT_EQ(version.rfind("tavrin ", 0), 0u) << version;
  // The first line feed must be the last character. For an empty text both sides would equal npos,
  // so the prefix check above is needed too.
  EXPECT_EQ(version.find('\n'), version.size() - 1) << version;
}

}  // namespace
}  // namespace tavrin
