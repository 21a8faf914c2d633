/*
 * Checks the log from directive text to the lines on disk. The logging calls take no logger
 * argument: init() sets the file and the filter they share, so a test calls it before it logs and
 * then reads its own file back. Nothing is closed or flushed in between, so a logged line must be
 * in the file when the call returns. StderrToLog sends descriptor 2 into the same log for as long
 * as it lives. Opening a path that leads to a foreign file must fail before anything is truncated.
 */
#include "util/log.h"
#include "util/stderr_to_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::log {
namespace {

namespace fs = std::filesystem;

struct FilterCase {
  const char* text;
  const char* target;
  Level expected;
  size_t warnings;
};

TEST(LogFilter, DirectivesDecideByLongestPrefix) {
  // Among the directives whose target is a prefix of the asked one, the longest wins. Characters
  // are compared, not path segments: tavrin::a also covers tavrin::audio. With no match the level
  // is Error. A malformed directive costs one warning and the others still hold, as in
  // bogus=loud,info; blank pieces are skipped without a warning.
  const FilterCase cases[] = {
      {"", "tavrin", Level::Error, 0},
      {"info", "tavrin::audio", Level::Info, 0},
      {"warn,tavrin::audio=info", "tavrin::audio", Level::Info, 0},
      {"warn,tavrin::audio=info", "tavrin::app", Level::Warn, 0},
      {"tavrin=debug,tavrin::osc=off", "tavrin::osc", Level::Off, 0},
      {"tavrin=debug,tavrin::osc=off", "tavrin::app", Level::Debug, 0},
      {"tavrin::a=info", "tavrin::audio", Level::Info, 0},
      {"bogus=loud,info", "tavrin", Level::Info, 1},
      {"=info", "tavrin", Level::Error, 1},
      {"what ever", "tavrin", Level::Error, 1},
      {" INFO , ", "tavrin", Level::Info, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    Filter f = parse_filter(c.text, &warnings);
    EXPECT_EQ(f.level_for(c.target), c.expected) << c.text << " / " << c.target;
    EXPECT_EQ(warnings.size(), c.warnings) << c.text;
  }
}

// The process id keeps test processes running side by side out of each other's directory. SetUp
// still wipes it, since a crashed run may have left one under the same id.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-log-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LogFile, TruncatesAndWritesOneLinePerEvent) {
  auto path = dir_ / "a.log";
  // The temporary stream closes at the end of the statement, so the old text is on disk before
  // init() runs.
  std::ofstream(path) << "old contents\n";
  ASSERT_TRUE(init(path.string(), parse_filter("info", nullptr)));
  info("tavrin", "tavrin starting");
  warn("tavrin::audio", "deck {} late by {} ms", 'A', 3);
  debug("tavrin", "not shown");
  std::string text = slurp(path);
  EXPECT_EQ(text.find("old contents"), std::string::npos);
  EXPECT_NE(text.find(" INFO tavrin: tavrin starting\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN tavrin::audio: deck A late by 3 ms\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // UTC timestamp first: 2026-12-15T04:00:00.123456Z
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  // Ten characters of date, T, eight of time, a point and six fraction digits put Z at index 26.
  EXPECT_EQ(text.find('Z'), 26u) << text;
}

// While the screen is up a library's own printing (here straight to
// descriptor 2, as a C library does) lands in the log, line by line, and the
// terminal's standard error is back afterwards.
TEST_F(LogFile, StandardErrorGoesToTheLogWhileCaptured) {
  auto path = dir_ / "stderr.log";
  ASSERT_TRUE(init(path.string(), parse_filter("", nullptr)));
  auto before = dir_ / "before.txt";
  const int saved = ::dup(2);
  const int file = ::open(before.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);  // stands for the terminal
  {
    // Created after descriptor 2 points to before.txt, so that file is what comes back when the
    // scope ends, ahead of the "after" line.
    StderrToLog capture;
    ASSERT_TRUE(capture.active());
    // No newline after "second line": the rest arrives with a later write, and both pieces must
    // become one log line.
    const std::string text = "WARNING: MovingMedian: NaN encountered\nsecond line";
    ASSERT_EQ(::write(2, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::fprintf(stderr, " continued\n");
  }
  ::dprintf(2, "after\n");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::string logged;
  // Polls for at most 200 x 10 ms = 2 s instead of assuming that the last captured text is already
  // in the file.
  for (int i = 0; i < 200 && logged.find("continued") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logged = slurp(path);
  }
  EXPECT_NE(logged.find(" ERROR stderr: WARNING: MovingMedian: NaN encountered\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" ERROR stderr: second line continued\n"), std::string::npos) << logged;
  EXPECT_EQ(slurp(before), "after\n") << "nothing reached the terminal while captured";
}

TEST_F(LogFile, DefaultFilterPassesErrorsOnly) {
  auto path = dir_ / "b.log";
  ASSERT_TRUE(init(path.string(), parse_filter("", nullptr)));
  info("tavrin", "tavrin starting");
  EXPECT_EQ(slurp(path), "");
  error("tavrin::app", "Deck {}: {}", 'S', "x");
  EXPECT_NE(slurp(path).find("ERROR tavrin::app: Deck S: x"), std::string::npos);
}

TEST_F(LogFile, ForeignFilesAreNeverTruncated) {
  // A symbolic link to a file of ours, a hard link to it, a FIFO, and a
  // file owned by someone else.
  auto victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  auto link = dir_ / "link.log";
  fs::create_symlink(victim, link);
  auto hard = dir_ / "hard.log";
  fs::create_hard_link(victim, hard);
  auto fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A plain open for writing blocks on a FIFO that has no reader, so a refusal must also come
  // without waiting.
  for (const auto& p : {link, hard, fifo}) {
    auto r = open_log_file(p.string());
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().chain().find("foreign file"), std::string::npos) << r.error().chain();
  }
  // Both links lead to this file, so truncating through either would have emptied it.
  EXPECT_EQ(slurp(victim), "precious\n");

  // Giving a file to another user normally takes root, so this part runs only then.
  if (::geteuid() == 0) {
    auto foreign = dir_ / "foreign.log";
    std::ofstream(foreign) << "theirs\n";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = open_log_file(foreign.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("foreign file"), std::string::npos);
    EXPECT_EQ(slurp(foreign), "theirs\n");
  }
}

}  // namespace
}  // namespace tavrin::log
