// Track loader figures on a five-minute track as MP3 and as FLAC, each as a
// ratio against a reference measured in the same run:
//   - whole load (decode + overview, up to LoadFinished) against
//     `ffmpeg -i FILE -f f32le -y /dev/null` on the same file (target <= 1.5);
//   - time to the first SamplesChunk (target < 50 ms), against the whole load;
//   - peak resident memory while loading, in a fresh process that keeps every
//     chunk as the deck would, against the decoded size plus the process's
//     idle size (target <= 1.3).
// Usage: loader_bench [RUNS]   (the track is generated with the ffmpeg CLI)
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/loader.h"

extern char** environ;

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int run_quiet(const std::vector<std::string>& args, rusage* usage = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (usage)
    *usage = ru;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Five minutes of stereo pink noise under a 220 Hz tone and a 120 BPM kick:
// dense enough that neither codec gets an easy ride.
fs::path make_track(const fs::path& dir, const std::string& ext, const std::vector<std::string>& codec) {
  fs::path out = dir / ("track." + ext);
  if (fs::exists(out))
    return out;
  std::vector<std::string> args = {
      "ffmpeg",
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "error",
      "-y",
      "-filter_complex",
      "anoisesrc=d=300:c=pink:r=44100:a=0.3:seed=1[a];anoisesrc=d=300:c=pink:r=44100:a=0.3:seed=2[b];"
      "[a][b]join=inputs=2:channel_layout=stereo[n];"
      "aevalsrc=0.3*sin(2*PI*220*t)+0.6*sin(2*PI*55*t)*exp(-20*mod(t\\,0.5)):c=stereo:s=44100:d=300[t];"
      "[n][t]amix=inputs=2:normalize=0[out]",
      "-map",
      "[out]"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  if (run_quiet(args) != 0) {
    std::fprintf(stderr, "loader_bench: cannot make %s\n", out.c_str());
    std::exit(1);
  }
  return out;
}

struct LoadTimes {
  double first_chunk_ms = 0, first_chunk_cpu_ms = 0;
  double finished_ms = 0, finished_cpu_ms = 0;  // LoadFinished received
  double beats_ms = 0;                          // the loader's last status
  uint64_t frames = 0;
};

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One load on a thread of its own (so that its CPU time can be read); this
// thread plays the controller and keeps every chunk, as the deck does.
LoadTimes time_load(const fs::path& path, std::vector<std::vector<float>>* keep) {
  auto [tx, rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  LoadTimes t;
  auto t0 = Clock::now();
  std::thread loader([tx = std::move(tx), p = path.string()]() mutable {
    auto r = decode_file_streaming(p, 1, DeckId::A, tx);
    if (!r)
      tx.send(status::LoadError{DeckId::A, 1, r.error().text});
  });
  clockid_t clock;
  pthread_getcpuclockid(loader.native_handle(), &clock);
  double cpu0 = cpu_ms(clock);
  while (auto s = rx.recv()) {
    if (auto* c = std::get_if<status::SamplesChunk>(&*s)) {
      if (t.first_chunk_ms == 0) {
        t.first_chunk_ms = ms_since(t0);
        t.first_chunk_cpu_ms = cpu_ms(clock) - cpu0;
      }
      if (keep)
        keep->push_back(std::move(c->samples));
    } else if (auto* f = std::get_if<status::LoadFinished>(&*s)) {
      t.finished_ms = ms_since(t0);
      t.finished_cpu_ms = cpu_ms(clock) - cpu0;
      t.frames = f->total_frames;
    } else if (auto* e = std::get_if<status::LoadError>(&*s)) {
      std::fprintf(stderr, "loader_bench: %s\n", e->message.c_str());
      std::exit(1);
    }
  }
  t.beats_ms = ms_since(t0);
  loader.join();
  return t;
}

struct RefTimes {
  double wall_ms, cpu_ms;
};

RefTimes time_ffmpeg(const fs::path& path) {
  auto t0 = Clock::now();
  rusage ru{};
  run_quiet({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-f", "f32le", "-y",
             "/dev/null"},
            &ru);
  double cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return {ms_since(t0), cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Run in a fresh process: idle size after the libraries are warm, then the
// peak while one load runs.
int memory_child(const char* path) {
  fs::path tiny = fs::path(path).parent_path() / "tiny.flac";
  std::vector<std::vector<float>> warm;
  time_load(tiny, &warm);  // maps the decoders and the logger
  warm = {};
  long idle_kb = status_kb("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak counter here
  std::vector<std::vector<float>> deck;
  LoadTimes t = time_load(path, &deck);
  long peak_kb = status_kb("VmHWM:");
  std::printf("%ld %ld %llu\n", idle_kb, peak_kb, static_cast<unsigned long long>(t.frames * 2 * sizeof(float)));
  return 0;
}

struct Memory {
  double idle_mb, peak_mb, decoded_mb;
};

Memory measure_memory(const fs::path& path) {
  std::string cmd = fmt::format("'{}' --memory '{}'", fs::read_symlink("/proc/self/exe").string(), path.string());
  FILE* p = popen(cmd.c_str(), "r");
  long idle_kb = 0, peak_kb = 0;
  unsigned long long decoded = 0;
  if (p == nullptr || std::fscanf(p, "%ld %ld %llu", &idle_kb, &peak_kb, &decoded) != 3)
    std::exit(1);
  pclose(p);
  return {idle_kb / 1024.0, peak_kb / 1024.0, decoded / 1048576.0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--memory")
    return memory_child(argv[2]);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  route_decoder_logs();

  fs::path dir = fs::temp_directory_path() / "tavrin-loader-bench";
  fs::create_directories(dir);
  if (!fs::exists(dir / "tiny.flac")) {
    run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "flac",
               (dir / "tiny.flac").string()});
  }
  struct Track {
    const char* label;
    fs::path path;
  };
  std::vector<Track> tracks = {
      {"MP3 (LAME VBR q2)", make_track(dir, "mp3", {"-c:a", "libmp3lame", "-q:a", "2"})},
      {"FLAC", make_track(dir, "flac", {"-c:a", "flac"})},
  };

  std::printf(
      "| Track | loader to LoadFinished (wall / CPU) | ffmpeg CLI (wall / CPU) | ratio wall / CPU |"
      " first SamplesChunk (wall / CPU) | with beat grid (wall) | idle RSS | decoded | peak RSS |"
      " peak / (decoded + idle) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Track& tr : tracks) {
    std::vector<double> load, load_cpu, first, first_cpu, beats, ref, ref_cpu;
    time_load(tr.path, nullptr);  // warm the page cache
    time_ffmpeg(tr.path);
    for (int i = 0; i < runs; ++i) {
      std::vector<std::vector<float>> deck;
      LoadTimes t = time_load(tr.path, &deck);
      load.push_back(t.finished_ms);
      load_cpu.push_back(t.finished_cpu_ms);
      first.push_back(t.first_chunk_ms);
      first_cpu.push_back(t.first_chunk_cpu_ms);
      beats.push_back(t.beats_ms);
      deck = {};
      RefTimes r = time_ffmpeg(tr.path);
      ref.push_back(r.wall_ms);
      ref_cpu.push_back(r.cpu_ms);
    }
    Memory m = measure_memory(tr.path);
    std::printf(
        "| %s | %.0f / %.0f ms | %.0f / %.0f ms | %.2f / %.2f | %.1f / %.1f ms | %.0f ms | %.1f MB |"
        " %.1f MB | %.1f MB | %.2f |\n",
        tr.label, median(load), median(load_cpu), median(ref), median(ref_cpu), median(load) / median(ref),
        median(load_cpu) / median(ref_cpu), median(first), median(first_cpu), median(beats), m.idle_mb, m.decoded_mb,
        m.peak_mb, m.peak_mb / (m.decoded_mb + m.idle_mb));
  }
  return 0;
}
