// The file index on a generated library of 100,000 files with paths of about
// 100 bytes: scanning the tree (against find), loading the cached index
// (against reading the cache file's bytes) and one keystroke of narrowing
// (against a plain substring scan of the same texts).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache.h"
#include "file_selector.h"
#include "search.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int ARTISTS = 500;
constexpr int ALBUMS_PER_ARTIST = 10;
constexpr int TRACKS_PER_ALBUM = 20;  // 100,000 files
const fs::path BENCH_DIR = "/tmp/tavrin-cache-bench";
const fs::path MUSIC = BENCH_DIR / "music";
const CacheLocation WHERE{BENCH_DIR / "cache", false};
// One keystroke of a search of two words: "title" is in every path, so the
// second word has all 100,000 to check, the costly case. The reference scan
// looks for the phrase as stored (a single substring, fewer rows).
constexpr const char* QUERY = "title 07";
constexpr const char* QUERY_AS_STORED = "Title 07";
// The same rows found through accents and the other word order.
constexpr const char* QUERY_ACCENTED = "07 T\xc3\x8dTL\xc3\x89";  // "07 TÍTLÉ"

void make_library() {
  const fs::path done = BENCH_DIR / "complete";
  if (fs::exists(done))
    return;
  fs::remove_all(BENCH_DIR);
  const char* exts[] = {"mp3", "flac", "ogg", "wav", "m4a"};
  int n = 0;
  for (int a = 0; a < ARTISTS; ++a) {
    for (int b = 0; b < ALBUMS_PER_ARTIST; ++b) {
      const fs::path album = MUSIC / fmt::format("Artist Name {:03}", a) / fmt::format("Album Title Number {:02}", b);
      fs::create_directories(album);
      for (int t = 0; t < TRACKS_PER_ALBUM; ++t, ++n) {
        const fs::path f = album / fmt::format("{:05} - Some Track Title {:02}.{}", n, t, exts[n % 5]);
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
          ::close(fd);
      }
    }
  }
  std::ofstream(done) << n;
}

void BM_ScanTree(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state)
    n = get_audio_files(MUSIC).size();
  state.counters["files"] = static_cast<double>(n);
}

// The reference: find listing the same tree's files into a pipe.
void BM_FindReference(benchmark::State& state) {
  const std::string cmd = "find '" + MUSIC.string() + "' -type f";
  std::vector<char> buf(1 << 16);
  size_t bytes = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    bytes = 0;
    while (size_t got = std::fread(buf.data(), 1, buf.size(), p))
      bytes += got;
    ::pclose(p);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_LoadCachedIndex(benchmark::State& state) {
  rescan_index(MUSIC, WHERE);
  size_t n = 0;
  for (auto _ : state)
    n = load_index(MUSIC, WHERE).size();
  state.counters["files"] = static_cast<double>(n);
}

// The reference: only reading the cache file's bytes.
void BM_ReadCacheBytes(benchmark::State& state) {
  rescan_index(MUSIC, WHERE);
  const fs::path file = WHERE.base / "tavrin" / "file_index.json";
  std::string text;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    text.resize(static_cast<size_t>(fs::file_size(file)));
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

// Opening the selector: the cached index plus lower-casing every path once.
void BM_OpenSelector(benchmark::State& state) {
  rescan_index(MUSIC, WHERE);
  for (auto _ : state) {
    FileSelector s(DeckId::A, MUSIC, load_index(MUSIC, WHERE));
    benchmark::DoNotOptimize(s.filtered_count());
  }
}

void BM_NarrowKeystroke(benchmark::State& state) {
  const PathList paths = get_audio_files(MUSIC);
  const SearchTexts texts(paths);
  std::vector<size_t> rows;
  for (auto _ : state)
    texts.filter(QUERY, rows);
  state.counters["rows"] = static_cast<double>(rows.size());
}

void BM_NarrowKeystrokeAccentedWords(benchmark::State& state) {
  const PathList paths = get_audio_files(MUSIC);
  const SearchTexts texts(paths);
  std::vector<size_t> rows;
  for (auto _ : state)
    texts.filter(QUERY_ACCENTED, rows);
  state.counters["rows"] = static_cast<double>(rows.size());
}

// Folding every path once when the selector opens, for a library whose names
// all carry accents (each goes through utf8proc) ...
void BM_FoldAccentedPaths(benchmark::State& state) {
  PathList paths = get_audio_files(MUSIC);
  for (auto& p : paths) {
    const size_t at = p.find("Artist Name");
    if (at != std::string::npos)
      p.replace(at, 11, "Art\xc3\xadst N\xc3\xa0me");  // "Artíst Nàme"
  }
  for (auto _ : state) {
    const SearchTexts texts(paths);
    benchmark::DoNotOptimize(texts.size());
  }
}

// ... against the same library in plain ASCII (lower-casing only).
void BM_FoldAsciiPaths(benchmark::State& state) {
  const PathList paths = get_audio_files(MUSIC);
  for (auto _ : state) {
    const SearchTexts texts(paths);
    benchmark::DoNotOptimize(texts.size());
  }
}

// The reference: a plain (case-sensitive) substring scan of the same texts.
void BM_PlainSubstringScan(benchmark::State& state) {
  const PathList paths = get_audio_files(MUSIC);
  std::vector<size_t> rows;
  const std::string_view q = QUERY_AS_STORED;
  for (auto _ : state) {
    rows.clear();
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].find(q) != std::string::npos)
        rows.push_back(i);
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}

// What a keystroke cost before: every path converted and lower-cased anew.
void BM_NarrowReconvertingEveryKey(benchmark::State& state) {
  const PathList paths = get_audio_files(MUSIC);
  size_t n = 0;
  for (auto _ : state)
    n = filter_files(paths, QUERY).size();
  state.counters["rows"] = static_cast<double>(n);
}

BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCachedIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCacheBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSelector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NarrowKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NarrowKeystrokeAccentedWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldAccentedPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldAsciiPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSubstringScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NarrowReconvertingEveryKey)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  make_library();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
