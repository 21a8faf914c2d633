// Beat grid speed and quality.
//
//   beatgrid_bench                 Google Benchmark timings: the onset detector
//                                  and the fallback tracker on one minute of
//                                  44.1 kHz audio, and `aubio tempo` on the same
//                                  file as the reference.
//   beatgrid_bench --compare       scores the two candidate fallback trackers
//                                  (ours and Queen Mary's TempoTrackV2) on the
//                                  generated loops and click tracks.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"
#include "beatgrid/signals.h"
#include "qm_tracker.h"

namespace {

using namespace beatgrid;
using namespace beatgrid::testing;

constexpr uint32_t RATE = 44100;

// The signal is built once, on the first call, and every later call returns the same object.
// Callers can therefore keep its address, and BM_AubioTempo relies on that address to tell the two
// signals apart.
const Signal& minute_of_music() {
    static const Signal s = music_loop(128.0, RATE, 60.0, LoopStyle{0, 0.0, 0.0, 42});
    return s;
}

const Signal& minute_of_clicks() {
    static const Signal s = click_track(128.0, RATE, 60.0);
    return s;
}

// Writes a 16-bit mono WAV for aubio.
std::string write_wav(const Signal& s, const char* name) {
    // The name keeps the two signals in separate files. A repeated call with the same name
    // overwrites the earlier file, and a failed open returns an empty path.
    std::string path = std::string("/tmp/tavrin-beatgrid-bench-") + name + ".wav";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return {};
    // Both helpers write integers in the host's byte order. WAV fields are little-endian, so the
    // header is only right on a little-endian machine.
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    // Two bytes per sample: 2,646,000 samples (60 s at 44.1 kHz) give 5,292,000 bytes.
    uint32_t data = static_cast<uint32_t>(s.samples.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own 8-byte header. The 36 is 4 bytes for "WAVE", 24 for the
    // whole fmt chunk and 8 for the data chunk header.
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(s.sample_rate);
    u32(s.sample_rate * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(data);
    for (float x : s.samples) {
        // Clamping comes before scaling so that a sample beyond full scale saturates at 32767 or
        // -32767 instead of overflowing the 16-bit cast.
        auto v = static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
    return path;
}

void BM_OnsetDetector(benchmark::State& state, const Signal* s) {
    for (auto _ : state) {
        // Frame analysis is inside the timed loop, so the figure covers the whole path from
        // samples to grid, here without the FFT pass.
        auto f = detail::analyse_frames(s->samples, RATE, false);
        auto r = detail::detect_onset_grid(f, s->samples, RATE);
        benchmark::DoNotOptimize(r);
    }
}

void BM_FallbackTracker(benchmark::State& state, const Signal* s) {
    // Its own onset function needs the FFT pass; the tracker runs on it.
    for (auto _ : state) {
        auto f = detail::analyse_frames(s->samples, RATE, true);
        auto g = detail::track_fallback(f, RATE);
        benchmark::DoNotOptimize(g);
    }
}

void BM_WholeDetection(benchmark::State& state, const Signal* s) {
    for (auto _ : state) benchmark::DoNotOptimize(detect_beat_grid(s->samples, RATE));
}

void BM_AubioTempo(benchmark::State& state, const Signal* s) {
    // The file is written before the loop, so its cost isn't timed.
    std::string path = write_wav(*s, s == &minute_of_music() ? "music" : "clicks");
    std::string cmd = "aubio tempo -i " + path + " > /dev/null 2>&1";
    // Each iteration starts a new process, so the time includes shell start-up and reading the
    // file as well as the tracking.
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("aubio tempo failed");
    }
}

BENCHMARK_CAPTURE(BM_OnsetDetector, clicks, &minute_of_clicks())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OnsetDetector, music, &minute_of_music())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FallbackTracker, music, &minute_of_music())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeDetection, music, &minute_of_music())->Unit(benchmark::kMillisecond)->UseRealTime();
// The work happens in a child process, whose CPU time isn't charged to this one, so wall-clock
// time is the meaningful measure.
BENCHMARK_CAPTURE(BM_AubioTempo, clicks, &minute_of_clicks())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AubioTempo, music, &minute_of_music())->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs both trackers on 36 loops and 12 click tracks, printing a row for each and then the totals.
// The result is 0 whatever the scores.
int compare() {
    struct Score {
        int tempo = 0, grid = 0, total = 0;
    } ours, qm;
    std::printf("%-34s %-26s %-26s\n", "signal", "ours: bpm / band ms", "TempoTrackV2: bpm / band ms");
    auto score = [](Score& sc, const BeatGrid& g, const Signal& s, double band_limit) {
        OffsetBand band = offset_band(g.beats, s, true);
        bool tempo = tempo_matches(g.bpm, s.bpm, 0.01);
        // A grid counts only if the tempo also matched. The beat count must reach half the true
        // beats, since a few well-placed beats could otherwise give a narrow band.
        bool grid = tempo && band.width() <= band_limit && band.beats >= s.beats.size() / 2;
        sc.tempo += tempo;
        sc.grid += grid;
        sc.total += 1;
        return band.width() * 1e3;
    };
    int index = 0;
    for (int pattern = 0; pattern < 4; ++pattern) {
        for (double bpm : {90.0, 100.0, 112.0, 124.0, 128.0, 136.0, 150.0, 165.0, 175.0}) {
            // Pattern 0 gets neither variation, 1 gets both, 2 only the 0.2 and 3 only the 0.01.
            // The last field differs for each combination but repeats between runs: 128 BPM with
            // pattern 1 gives 1281.
            LoopStyle style{pattern, (pattern == 1 || pattern == 2) ? 0.2 : 0.0, (pattern % 2) ? 0.01 : 0.0,
                            static_cast<uint32_t>(bpm * 10 + pattern)};
            // The index runs on across patterns. With nine tempos per pattern, a multiple of
            // three, 90, 124 and 150 BPM are the ones at 48 kHz every time.
            uint32_t rate = index++ % 3 == 0 ? 48000 : 44100;
            Signal s = music_loop(bpm, rate, 60, style);
            auto f = detail::analyse_frames(s.samples, rate, true);
            // The fallback tracker is called directly, so the onset detector can't answer in its
            // place.
            BeatGrid a = detail::track_fallback(f, rate);
            BeatGrid b = bench::track_qm(s.samples, rate);
            double wa = score(ours, a, s, 0.020), wb = score(qm, b, s, 0.020);
            std::printf("loop %d %5.1f BPM %5u Hz            %8.3f / %6.1f          %8.3f / %6.1f\n", pattern, bpm, rate,
                        a.bpm, wa, b.bpm, wb);
        }
    }
    for (uint32_t rate : {44100u, 48000u}) {
        for (double bpm : {120.0, 124.0, 126.0, 128.0, 140.0, 174.0}) {
            Signal s = click_track(bpm, rate, 60);
            auto f = detail::analyse_frames(s.samples, rate, true);
            BeatGrid a = detail::track_fallback(f, rate);
            BeatGrid b = bench::track_qm(s.samples, rate);
            // Clicks are held to a 5 ms band, against 20 ms for the loops above.
            double wa = score(ours, a, s, 0.005), wb = score(qm, b, s, 0.005);
            std::printf("clicks %5.1f BPM %5u Hz            %8.3f / %6.1f          %8.3f / %6.1f\n", bpm, rate, a.bpm,
                        wa, b.bpm, wb);
        }
    }
    std::printf("ours:         tempo within 1%% %d/%d, tempo and grid %d/%d\n", ours.tempo, ours.total, ours.grid,
                ours.total);
    std::printf("TempoTrackV2: tempo within 1%% %d/%d, tempo and grid %d/%d\n", qm.tempo, qm.total, qm.grid, qm.total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The flag is looked for before the benchmark library parses the arguments, and it wins
    // wherever it stands, so no timings run.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--compare") == 0) return compare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
