// Beat grids scored against a corpus with known beats.
//
//   beatgrid_corpus_bench CORPUS_DIR [--songs N] [--details FILE] [--no-peers] [--cache DIR] [--only TEXT]
//
// CORPUS_DIR holds the audio files and truth.tsv written by
// bench/corpus/make_corpus.py. Each file is loaded through the real loader
// (decode_file_streaming on a loader thread), which sends the first-minute grid
// and then the whole-track grid; both are scored, together with Queen Mary's
// TempoTrackV2 on the decoded track and the aubio CLI (`aubio beat`) on the
// file. Figures per system: tempo within 1 % (octaves allowed) and within
// 0.1 BPM, beat F-measure at +-70 ms, beats with a grid line within +-15 ms,
// songs with at least 90 % of their beats so, the median and 95th percentile
// offset of the grid line nearest each beat, songs locked on the off-beat,
// the drift of the offset from the first to the last 30 s, and CPU time per
// minute of audio.
//
// --cache DIR keeps each decoded track there (raw mono floats) and, where a
// track is already kept, runs the loader's two analyses on it directly rather
// than decoding again: for trying out changes to the analysis quickly. The
// table's figures come from runs through the loader. --only TEXT scores the
// songs whose file name holds TEXT.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/loader.h"
#include "audio/messages.h"
#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"
#include "qm_tracker.h"
#include "util/channel.h"

namespace {

using namespace tavrin;

struct Song {
  std::string file, style;
  double bpm = 0.0;
  uint32_t rate = 0;
  bool tempo_change = false;
  std::vector<double> beats;  // seconds
};

std::vector<Song> read_truth(const std::string& dir) {
  std::vector<Song> songs;
  std::ifstream in(dir + "/truth.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Song s;
    std::string bpm, rate, change, beats;
    if (!std::getline(fields, s.file, '\t') || !std::getline(fields, s.style, '\t') ||
        !std::getline(fields, bpm, '\t') || !std::getline(fields, rate, '\t') || !std::getline(fields, change, '\t') ||
        !std::getline(fields, beats))
      continue;
    s.bpm = std::stod(bpm);
    s.rate = static_cast<uint32_t>(std::stoul(rate));
    s.tempo_change = change == "1";
    std::istringstream list(beats);
    std::string t;
    while (std::getline(list, t, ','))
      s.beats.push_back(std::stod(t));
    songs.push_back(std::move(s));
  }
  return songs;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double children_cpu_s() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// A system's answer for one song: beat times in seconds, BPM, CPU seconds.
struct Answer {
  std::vector<double> beats;
  double bpm = 0.0;
  double cpu_s = 0.0;
};

struct Loaded {
  std::vector<float> mono;
  uint32_t rate = 0;
  std::vector<status::BeatsDetected> grids;
};

Loaded load(const std::string& path) {
  auto [tx, rx] = make_channel<AudioStatus>(1024);
  Loaded out;
  if (!start_loader(std::move(tx), path, 1, DeckId::A, nullptr))
    return out;
  while (auto s = rx.recv()) {
    if (auto* c = std::get_if<status::SamplesChunk>(&*s)) {
      out.rate = c->sample_rate;
      for (std::size_t i = 0; i + 1 < c->samples.size(); i += 2)
        out.mono.push_back(0.5f * (c->samples[i] + c->samples[i + 1]));
    } else if (auto* b = std::get_if<status::BeatsDetected>(&*s)) {
      out.grids.push_back(*b);
    } else if (auto* e = std::get_if<status::LoadError>(&*s)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e->message.c_str());
    }
  }
  return out;
}

Answer from_frames(const std::vector<uint64_t>& beats, double bpm, uint32_t rate) {
  Answer a;
  for (uint64_t b : beats)
    a.beats.push_back(static_cast<double>(b) / rate);
  a.bpm = bpm;
  return a;
}

// The loader's two grids from a decoded track: the first minute's laid over
// the track, then the whole-track fit.
std::vector<status::BeatsDetected> grids_as_loader(const std::vector<float>& mono, uint32_t rate) {
  std::vector<status::BeatsDetected> out;
  std::size_t window = std::min<std::size_t>(mono.size(), std::size_t{rate} * 60);
  beatgrid::BeatGrid first = beatgrid::detect_beat_grid(std::span<const float>(mono.data(), window), rate);
  if (first.beats.empty() || !(first.bpm > 0.0))
    return out;
  beatgrid::extend_beat_grid(first, mono.size());
  out.push_back({DeckId::A, 1, first.beats, static_cast<float>(first.bpm)});
  beatgrid::TrackEnvelope envelope(rate);
  envelope.push(mono);
  beatgrid::BeatGrid whole = beatgrid::fit_whole_track(envelope, first);
  beatgrid::extend_beat_grid(whole, mono.size());
  if (!whole.beats.empty() && whole.bpm > 0.0)
    out.push_back({DeckId::A, 1, whole.beats, static_cast<float>(whole.bpm)});
  return out;
}

// A decoded track kept as its rate (one uint32) and its mono floats.
bool read_cached(const std::string& path, Loaded& l) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  bool ok = std::fread(&l.rate, sizeof l.rate, 1, f) == 1;
  std::fseek(f, 0, SEEK_END);
  long bytes = std::ftell(f);
  if (ok && bytes > static_cast<long>(sizeof l.rate)) {
    l.mono.resize((static_cast<std::size_t>(bytes) - sizeof l.rate) / sizeof(float));
    std::fseek(f, sizeof l.rate, SEEK_SET);
    ok = std::fread(l.mono.data(), sizeof(float), l.mono.size(), f) == l.mono.size();
  }
  std::fclose(f);
  return ok && l.rate > 0 && !l.mono.empty();
}

void write_cached(const std::string& path, const Loaded& l) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return;
  std::fwrite(&l.rate, sizeof l.rate, 1, f);
  std::fwrite(l.mono.data(), sizeof(float), l.mono.size(), f);
  std::fclose(f);
}

// The same analysis the loader runs, on this thread, for its CPU time.
double our_cpu_s(const std::vector<float>& mono, uint32_t rate) {
  double t0 = thread_cpu_s();
  std::size_t window = std::min<std::size_t>(mono.size(), std::size_t{rate} * 60);
  beatgrid::BeatGrid first = beatgrid::detect_beat_grid(std::span<const float>(mono.data(), window), rate);
  beatgrid::TrackEnvelope envelope(rate);
  envelope.push(mono);
  beatgrid::BeatGrid whole = beatgrid::fit_whole_track(envelope, first);
  double t1 = thread_cpu_s();
  if (whole.beats.empty())
    std::fprintf(stderr, "(no grid)\n");
  return t1 - t0;
}

Answer run_qm(const std::vector<float>& mono, uint32_t rate) {
  double t0 = thread_cpu_s();
  beatgrid::BeatGrid g = bench::track_qm(mono, rate);
  Answer a = from_frames(g.beats, g.bpm, rate);
  a.cpu_s = thread_cpu_s() - t0;
  return a;
}

Answer run_aubio(const std::string& path) {
  Answer a;
  double t0 = children_cpu_s();
  std::string cmd = "aubio beat -i '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return a;
  char line[256];
  while (std::fgets(line, sizeof line, p))
    a.beats.push_back(std::atof(line));
  pclose(p);
  a.cpu_s = children_cpu_s() - t0;
  if (a.beats.size() >= 2) {
    std::vector<double> d;
    for (std::size_t i = 1; i < a.beats.size(); ++i)
      d.push_back(a.beats[i] - a.beats[i - 1]);
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    a.bpm = 60.0 / d[d.size() / 2];
  }
  return a;
}

// Scores of one system on one song.
struct Score {
  bool tempo_1pct = false, tempo_01 = false, off_beat = false;
  double f_measure = 0.0;
  std::size_t beats = 0, within_15 = 0;
  std::vector<double> offsets_ms;  // nearest grid line minus beat, for beats with a line within half a beat
  double drift_ms = 0.0;
};

double nearest_offset(const std::vector<double>& grid, double t) {
  auto it = std::lower_bound(grid.begin(), grid.end(), t);
  double best = 1e9;
  if (it != grid.end())
    best = *it - t;
  if (it != grid.begin() && std::fabs(*(it - 1) - t) < std::fabs(best))
    best = *(it - 1) - t;
  return best;
}

double median_of(std::vector<double> v) {
  if (v.empty())
    return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One-to-one matches within tol between a grid and reference beats.
double f_measure(const std::vector<double>& grid, const std::vector<double>& ref, double tol) {
  if (grid.empty() || ref.empty())
    return 0.0;
  std::vector<double> g;
  for (double x : grid)
    if (x >= ref.front() - tol && x <= ref.back() + tol)
      g.push_back(x);
  std::size_t hits = 0, j = 0;
  for (double r : ref) {
    while (j < g.size() && g[j] < r - tol)
      ++j;
    if (j < g.size() && std::fabs(g[j] - r) <= tol) {
      ++hits;
      ++j;
    }
  }
  if (g.empty() || hits == 0)
    return 0.0;
  double p = static_cast<double>(hits) / static_cast<double>(g.size());
  double r = static_cast<double>(hits) / static_cast<double>(ref.size());
  return 2.0 * p * r / (p + r);
}

Score score(const Answer& a, const Song& s) {
  Score sc;
  double best_rel = 1e9, best_abs = 1e9;
  for (double m : {0.25, 0.5, 1.0, 2.0, 4.0}) {
    best_rel = std::min(best_rel, std::fabs(a.bpm / (s.bpm * m) - 1.0));
    best_abs = std::min(best_abs, std::fabs(a.bpm - s.bpm * m));
  }
  sc.tempo_1pct = a.bpm > 0.0 && best_rel <= 0.01;
  sc.tempo_01 = a.bpm > 0.0 && best_abs <= 0.1;
  // The reference at the grid's level: beats, beats and their midpoints, or
  // every other beat (the better of the two).
  std::vector<double> grid = a.beats;
  std::sort(grid.begin(), grid.end());
  double grid_period = 0.0;
  if (grid.size() >= 2) {
    std::vector<double> d;
    for (std::size_t i = 1; i < grid.size(); ++i)
      d.push_back(grid[i] - grid[i - 1]);
    grid_period = median_of(d);
  }
  const double beat_period = 60.0 / s.bpm;
  double level = grid_period > 0.0 ? beat_period / grid_period : 1.0;
  if (level > 1.5) {
    std::vector<double> ref;
    for (std::size_t i = 0; i < s.beats.size(); ++i) {
      ref.push_back(s.beats[i]);
      if (i + 1 < s.beats.size())
        ref.push_back(0.5 * (s.beats[i] + s.beats[i + 1]));
    }
    sc.f_measure = f_measure(grid, ref, 0.070);
  } else if (level < 0.75) {
    std::vector<double> even, odd;
    for (std::size_t i = 0; i < s.beats.size(); ++i)
      (i % 2 ? odd : even).push_back(s.beats[i]);
    sc.f_measure = std::max(f_measure(grid, even, 0.070), f_measure(grid, odd, 0.070));
  } else {
    sc.f_measure = f_measure(grid, s.beats, 0.070);
  }
  std::vector<double> first30, last30;
  const double end = s.beats.empty() ? 0.0 : s.beats.back();
  for (double t : s.beats) {
    ++sc.beats;
    if (grid.empty())
      continue;
    double o = nearest_offset(grid, t);
    if (std::fabs(o) <= 0.015)
      ++sc.within_15;
    if (std::fabs(o) <= 0.5 * beat_period) {
      sc.offsets_ms.push_back(o * 1e3);
      if (t - s.beats.front() <= 30.0)
        first30.push_back(o * 1e3);
      if (end - t <= 30.0)
        last30.push_back(o * 1e3);
    }
  }
  // Locked on the off-beat: most beats have their nearest line about half a
  // beat away (only meaningful when the grid is not at twice the tempo).
  if (level <= 1.5 && !sc.offsets_ms.empty()) {
    std::size_t far = 0;
    for (double o : sc.offsets_ms)
      far += std::fabs(o) > 0.25 * beat_period * 1e3 ? 1 : 0;
    sc.off_beat = 2 * far > sc.offsets_ms.size();
  }
  if (!first30.empty() && !last30.empty())
    sc.drift_ms = median_of(last30) - median_of(first30);
  return sc;
}

struct Totals {
  explicit Totals(std::string n) : name(std::move(n)) {}
  std::string name;
  std::size_t songs = 0, tempo_1pct = 0, tempo_01 = 0, off_beat = 0, songs_90 = 0, beats = 0, within_15 = 0;
  double f_sum = 0.0, cpu_s = 0.0, minutes = 0.0;
  std::vector<double> offsets_ms, drifts_ms;

  void add(const Score& sc, double cpu_s_song, double minutes_song) {
    ++songs;
    tempo_1pct += sc.tempo_1pct;
    tempo_01 += sc.tempo_01;
    off_beat += sc.off_beat;
    songs_90 += sc.beats > 0 && 10 * sc.within_15 >= 9 * sc.beats;
    beats += sc.beats;
    within_15 += sc.within_15;
    f_sum += sc.f_measure;
    offsets_ms.insert(offsets_ms.end(), sc.offsets_ms.begin(), sc.offsets_ms.end());
    drifts_ms.push_back(std::fabs(sc.drift_ms));
    cpu_s += cpu_s_song;
    minutes += minutes_song;
  }

  void print() const {
    auto pct = [](std::size_t a, std::size_t b) { return b ? 100.0 * static_cast<double>(a) / b : 0.0; };
    std::vector<double> abs_off;
    for (double o : offsets_ms)
      abs_off.push_back(std::fabs(o));
    std::sort(abs_off.begin(), abs_off.end());
    double p95 = abs_off.empty() ? 0.0 : abs_off[std::min(abs_off.size() - 1, abs_off.size() * 95 / 100)];
    std::vector<double> drifts = drifts_ms;
    std::sort(drifts.begin(), drifts.end());
    std::printf(
        "| %s | %.0f %% | %.0f %% | %.3f | %.1f %% | %.0f %% | %+.1f ms | %.1f ms | %zu | %.1f / %.1f ms | %.3f s |\n",
        name.c_str(), pct(tempo_1pct, songs), pct(tempo_01, songs), songs ? f_sum / songs : 0.0, pct(within_15, beats),
        pct(songs_90, songs), median_of(offsets_ms), p95, off_beat, median_of(drifts_ms),
        drifts.empty() ? 0.0 : drifts.back(), minutes > 0 ? cpu_s / minutes : 0.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: beatgrid_corpus_bench CORPUS_DIR [--songs N] [--details FILE] [--no-peers] [--cache DIR] "
                 "[--only TEXT]\n");
    return 2;
  }
  std::string dir = argv[1];
  std::size_t limit = SIZE_MAX;
  bool peers = true;
  FILE* details = nullptr;
  std::string cache, only;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--songs") == 0 && i + 1 < argc)
      limit = std::stoul(argv[++i]);
    else if (std::strcmp(argv[i], "--no-peers") == 0)
      peers = false;
    else if (std::strcmp(argv[i], "--details") == 0 && i + 1 < argc)
      details = std::fopen(argv[++i], "w");
    else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc)
      cache = argv[++i];
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = argv[++i];
  }
  route_decoder_logs();
  std::vector<Song> songs = read_truth(dir);
  if (songs.size() > limit)
    songs.resize(limit);
  Totals first("ours, first-minute grid (sent first)"), whole("ours, whole-track grid"), qm("QM TempoTrackV2"),
      aubio("aubio beat");
  for (const Song& s : songs) {
    std::string path = dir + "/" + s.file;
    Loaded l;
    const std::string kept = cache.empty() ? std::string() : cache + "/" + s.file + ".f32";
    if (!only.empty() && s.file.find(only) == std::string::npos)
      continue;
    if (!kept.empty() && read_cached(kept, l)) {
      l.grids = grids_as_loader(l.mono, l.rate);
    } else {
      l = load(path);
      if (!kept.empty() && l.rate > 0)
        write_cached(kept, l);
    }
    if (l.rate == 0 || l.mono.empty())
      continue;
    const double minutes = static_cast<double>(l.mono.size()) / l.rate / 60.0;
    double cpu = our_cpu_s(l.mono, l.rate);
    Answer a1, a2;
    if (!l.grids.empty()) {
      a1 = from_frames(l.grids.front().beats, l.grids.front().bpm, l.rate);
      a2 = from_frames(l.grids.back().beats, l.grids.back().bpm, l.rate);
    }
    Score s1 = score(a1, s), s2 = score(a2, s);
    first.add(s1, cpu, minutes);
    whole.add(s2, cpu, minutes);
    auto line = [&](const char* who, const Answer& a, const Score& sc) {
      if (!details)
        return;
      std::fprintf(details,
                   "%-34s %-6s true %7.3f got %8.3f  within15 %5.1f %%  F %.3f  median %+6.1f ms  drift %+6.1f ms%s\n",
                   s.file.c_str(), who, s.bpm, a.bpm, sc.beats ? 100.0 * sc.within_15 / sc.beats : 0.0, sc.f_measure,
                   median_of(sc.offsets_ms), sc.drift_ms, sc.off_beat ? "  OFF-BEAT" : "");
    };
    line("first", a1, s1);
    line("whole", a2, s2);
    if (peers) {
      Answer q = run_qm(l.mono, l.rate);
      Score sq = score(q, s);
      qm.add(sq, q.cpu_s, minutes);
      line("qm", q, sq);
      Answer b = run_aubio(path);
      Score sb = score(b, s);
      aubio.add(sb, b.cpu_s, minutes);
      line("aubio", b, sb);
    }
    if (details)
      std::fflush(details);
  }
  std::printf("%zu songs\n\n", whole.songs);
  std::printf(
      "| System | Tempo within 1 %% (octaves) | within 0.1 BPM | F-measure +-70 ms | beats within +-15 ms | songs with "
      "90 %% within +-15 ms | median offset | 95th pct abs offset | songs on the off-beat | drift first to last 30 s "
      "(median / worst) | CPU per minute |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  first.print();
  whole.print();
  if (peers) {
    qm.print();
    aubio.print();
  }
  if (details)
    std::fclose(details);
  return 0;
}
