// The track loader against real files: fixtures are written by the ffmpeg CLI
// (tests/fixtures/make_fixtures.sh) into a temporary folder once per run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "audio/loader.h"
#include "audio/loader_input.h"
#include "audio/loader_internal.h"
#include "util/log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t GENERATION = 7;
constexpr DeckId DECK = DeckId::S;
constexpr uint64_t FIXTURE_FRAMES = 3 * 44100;

// ---------------------------------------------------------------- fixtures

int run(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::string ffmpeg(const std::string& args) {
  return "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
}

// The generated fixtures, shared read-only by every test process of a build
// (CTest runs each test in its own process): made once into a folder named
// after the generator's content, published by an atomic rename.
class Fixtures {
 public:
  static const fs::path& dir() {
    static Fixtures f;
    return f.dir_;
  }

 private:
  Fixtures() {
    fs::path script = fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/make_fixtures.sh";
    std::ifstream in(script, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    fs::path root = fs::path(TAVRIN_BINARY_DIR) / "test-fixtures";
    fs::create_directories(root);
    dir_ = root / ("loader-" + std::to_string(std::hash<std::string>{}(text)));
    if (fs::exists(dir_))
      return;
    std::string tmpl = (root / "tmp-XXXXXX").string();
    fs::path tmp = mkdtemp(tmpl.data());
    if (run("bash '" + script.string() + "' '" + tmp.string() + "'") != 0)
      std::abort();
    std::error_code ec;
    fs::rename(tmp, dir_, ec);
    if (ec)
      fs::remove_all(tmp);  // another test process was first
  }
  fs::path dir_;
};

// Files a test makes for itself; removed when the process ends.
class Scratch {
 public:
  static const fs::path& dir() {
    static Scratch s;
    return s.dir_;
  }

 private:
  Scratch() {
    char tmpl[] = "/tmp/tavrin-loader-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path dir_;
};

fs::path fixture(const std::string& name) {
  return Fixtures::dir() / name;
}

// A tone (or click) WAV of an exact number of frames, made on demand.
fs::path wav_of(const std::string& name,
                const std::string& expr,
                uint32_t rate,
                uint64_t frames,
                const std::string& layout = "stereo") {
  fs::path out = Scratch::dir() / name;
  if (!fs::exists(out)) {
    std::ostringstream args;
    args << "-f lavfi -i \"aevalsrc=" << expr << ":c=" << layout << ":s=" << rate << ":d=" << (frames / rate + 2)
         << "\" -af atrim=end_sample=" << frames << " -c:a pcm_s16le '" << out.string() << "'";
    EXPECT_EQ(run(ffmpeg(args.str())), 0);
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An APEv2 tag (footer only) appended at the end of the file, as taggers
// write it on MP3s.
void append_ape_tag(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& items) {
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string body;
  for (const auto& [key, value] : items) {
    u32(body, static_cast<uint32_t>(value.size()));
    u32(body, 0);  // UTF-8 text
    body += key;
    body.push_back('\0');
    body += value;
  }
  std::string footer = "APETAGEX";
  u32(footer, 2000);
  u32(footer, static_cast<uint32_t>(body.size() + 32));
  u32(footer, static_cast<uint32_t>(items.size()));
  u32(footer, 0);
  footer.append(8, '\0');
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << body << footer;
}

// ---------------------------------------------------------------- loading

struct Load {
  std::vector<AudioStatus> statuses;
  // Collected from the statuses, checked for order on the way.
  std::optional<status::TrackInfo> info;
  std::vector<OverviewPoint> peaks;
  std::vector<float> samples;
  std::vector<size_t> chunk_frames;
  std::vector<size_t> chunk_points;
  std::optional<status::LoadFinished> finished;
  std::optional<status::BeatsDetected> beats;  // the last grid sent
  std::vector<status::BeatsDetected> grids;    // every grid, in order
  std::optional<std::string> error;

  uint64_t frames() const { return samples.size() / 2; }
  float left(size_t i) const { return samples[2 * i]; }
  float right(size_t i) const { return samples[2 * i + 1]; }
};

// Checks what must hold for every load, good or bad.
void check_order(Load& l) {
  SCOPED_TRACE("status sequence");
  ASSERT_FALSE(l.statuses.empty());
  bool want_samples = false;
  uint32_t rate = 0;
  for (size_t i = 0; i < l.statuses.size(); ++i) {
    const auto& s = l.statuses[i];
    EXPECT_EQ(deck_of(s), DECK);
    ASSERT_FALSE(l.error) << "a status after LoadError";
    if (auto* e = std::get_if<status::LoadError>(&s)) {
      EXPECT_FALSE(want_samples);
      l.error = e->message;
      continue;
    }
    if (l.beats) {
      ASSERT_TRUE(std::holds_alternative<status::BeatsDetected>(s)) << "a status after BeatsDetected";
    }
    if (auto* t = std::get_if<status::TrackInfo>(&s)) {
      ASSERT_EQ(i, 0u) << "TrackInfo comes first";
      l.info = *t;
      rate = t->sample_rate;
      EXPECT_GT(rate, 0u);
    } else if (auto* w = std::get_if<status::WaveformChunk>(&s)) {
      ASSERT_TRUE(l.info && !l.finished && !want_samples);
      EXPECT_EQ(w->start_frame, l.frames());
      EXPECT_FALSE(w->peaks.empty());
      l.chunk_points.push_back(w->peaks.size());
      l.peaks.insert(l.peaks.end(), w->peaks.begin(), w->peaks.end());
      want_samples = true;
    } else if (auto* c = std::get_if<status::SamplesChunk>(&s)) {
      ASSERT_TRUE(want_samples) << "SamplesChunk without its WaveformChunk";
      want_samples = false;
      EXPECT_EQ(c->generation, GENERATION);
      EXPECT_EQ(c->sample_rate, rate);
      EXPECT_EQ(c->samples.size() % 2, 0u);
      size_t frames = c->samples.size() / 2;
      EXPECT_EQ(l.chunk_points.back(), (frames + loader::BLOCK_FRAMES - 1) / loader::BLOCK_FRAMES);
      l.chunk_frames.push_back(frames);
      l.samples.insert(l.samples.end(), c->samples.begin(), c->samples.end());
    } else if (auto* f = std::get_if<status::LoadFinished>(&s)) {
      ASSERT_TRUE(l.info && !l.finished && !want_samples);
      EXPECT_EQ(f->generation, GENERATION);
      EXPECT_EQ(f->sample_rate, rate);
      EXPECT_EQ(f->total_frames, l.frames());
      l.finished = *f;
    } else if (auto* b = std::get_if<status::BeatsDetected>(&s)) {
      ASSERT_TRUE(l.finished) << "BeatsDetected before LoadFinished";
      l.beats = *b;
      l.grids.push_back(*b);
    } else {
      ADD_FAILURE() << "the loader sent a status it never sends";
    }
  }
  EXPECT_TRUE(l.finished || l.error) << "the load neither finished nor failed";
  EXPECT_EQ(l.peaks.size(), (l.frames() + loader::BLOCK_FRAMES - 1) / loader::BLOCK_FRAMES);
}

// Drives decode_file_streaming on this thread and turns an error into the
// LoadError the thread body sends.
Load load_direct(const fs::path& path) {
  auto [tx, rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  Load l;
  auto result = decode_file_streaming(path.string(), GENERATION, DECK, tx);
  if (!result)
    tx.send(status::LoadError{DECK, GENERATION, result.error().text});
  tx.reset();
  while (auto s = rx.recv())
    l.statuses.push_back(std::move(*s));
  check_order(l);
  return l;
}

// Through the real loader thread; returns once it has dropped its sender.
Load load_threaded(const fs::path& path) {
  auto [tx, rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  Load l;
  EXPECT_TRUE(start_loader(std::move(tx), path.string(), GENERATION, DECK, nullptr));
  while (auto s = rx.recv())
    l.statuses.push_back(std::move(*s));
  check_order(l);
  return l;
}

// Frequency of one channel by its rising zero crossings over the middle half.
double tone_hz(const Load& l, int channel, uint32_t rate) {
  size_t n = l.frames();
  size_t from = n / 4, to = 3 * n / 4;
  size_t first = 0, last = 0, count = 0;
  for (size_t i = from + 1; i < to; ++i) {
    float a = l.samples[2 * (i - 1) + channel], b = l.samples[2 * i + channel];
    if (a < 0.0f && b >= 0.0f) {
      if (count == 0)
        first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2)
    return 0.0;
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

// ---------------------------------------------------------------- tests

enum class Declared { Exact, Near, None };

struct FormatCase {
  const char* file;
  uint32_t rate;
  bool lossless;  // decoded frames exactly as encoded, signal exact to 16 bits
  Declared declared;
  bool tagged;
};

class LoaderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LoaderFormats, DecodesTheKnownSignalWithItsTrackInfo) {
  const FormatCase& c = GetParam();
  Load l = load_direct(fixture(c.file));
  ASSERT_FALSE(l.error) << *l.error;
  ASSERT_TRUE(l.info && l.finished);
  EXPECT_EQ(l.info->name, c.file);
  EXPECT_EQ(l.info->sample_rate, c.rate);
  uint64_t expected = FIXTURE_FRAMES * c.rate / 44100;
  if (c.lossless) {
    EXPECT_EQ(l.frames(), expected);
  } else {
    // Lossy codecs add encoder delay and padding, a frame or two at most.
    EXPECT_NEAR(static_cast<double>(l.frames()), static_cast<double>(expected), 4096.0);
  }
  switch (c.declared) {
    case Declared::Exact:
      EXPECT_EQ(l.info->total_frames, l.frames());
      break;
    case Declared::Near:
      EXPECT_NEAR(static_cast<double>(l.info->total_frames), static_cast<double>(l.frames()), 4096.0);
      break;
    case Declared::None:
      EXPECT_EQ(l.info->total_frames, 0u);
      break;
  }
  EXPECT_NEAR(tone_hz(l, 0, c.rate), 440.0, 4.0);
  EXPECT_NEAR(tone_hz(l, 1, c.rate), 1000.0, 10.0);
  if (c.lossless) {
    // The 16-bit sine, scaled back to ±1.0: 0.5·sin within quantisation.
    for (size_t i : {size_t{100}, size_t{12345}, size_t{77777}}) {
      double t = static_cast<double>(i) / c.rate;
      EXPECT_NEAR(l.left(i), 0.5 * std::sin(2 * M_PI * 440 * t), 1e-3) << "frame " << i;
      EXPECT_NEAR(l.right(i), 0.5 * std::sin(2 * M_PI * 1000 * t), 1e-3) << "frame " << i;
    }
  }
  if (c.tagged) {
    EXPECT_EQ(l.info->artist, "Test Artist");
    EXPECT_EQ(l.info->album, "Test Album");
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures,
                         LoaderFormats,
                         ::testing::Values(FormatCase{"sine.mp3", 44100, false, Declared::Near, true},
                                           FormatCase{"sine_nolame.mp3", 44100, false, Declared::None, true},
                                           FormatCase{"sine.flac", 44100, true, Declared::Exact, true},
                                           FormatCase{"sine.ogg", 44100, false, Declared::Near, true},
                                           FormatCase{"sine.opus", 48000, false, Declared::Near, true},
                                           FormatCase{"sine.m4a", 44100, false, Declared::Near, true},
                                           FormatCase{"sine.aac", 44100, false, Declared::None, false},
                                           FormatCase{"sine_alac.m4a", 44100, true, Declared::Exact, true},
                                           FormatCase{"sine.wav", 44100, true, Declared::Exact, true},
                                           FormatCase{"sine_adpcm.wav", 44100, false, Declared::Near, true},
                                           FormatCase{"sine_s24.wav", 44100, true, Declared::Exact, true},
                                           FormatCase{"sine_f32.wav", 44100, true, Declared::Exact, true},
                                           FormatCase{"sine_f64.wav", 44100, true, Declared::Exact, true},
                                           FormatCase{"sine_u8.wav", 44100, false, Declared::Exact, true},
                                           FormatCase{"sine.aiff", 44100, true, Declared::Exact, false},
                                           FormatCase{"sine.wma", 44100, false, Declared::Near, true},
                                           FormatCase{"sine.mka", 44100, true, Declared::Near, true},
                                           FormatCase{"sine.caf", 44100, true, Declared::None, false}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace_if(
                               n.begin(), n.end(),
                               [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                           return n;
                         });

// Amplitude of the `hz` component of one channel over the middle half.
double level_of(const Load& l, int channel, double hz, uint32_t rate = 44100) {
  const size_t from = l.frames() / 4, to = 3 * l.frames() / 4;
  double re = 0, im = 0;
  for (size_t i = from; i < to; ++i) {
    const double ph = 2 * M_PI * hz * static_cast<double>(i) / rate;
    re += l.samples[2 * i + channel] * std::cos(ph);
    im += l.samples[2 * i + channel] * std::sin(ph);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

constexpr double MINUS_3_DB = 0.70710678;

TEST(Loader, MonoIsDoubledAndSurroundIsMixedDown) {
  for (const char* file : {"mono.mp3", "mono.flac", "mono.wav"}) {
    SCOPED_TRACE(file);
    Load l = load_direct(fixture(file));
    ASSERT_TRUE(l.finished);
    for (size_t i = 0; i < l.frames(); ++i)
      ASSERT_EQ(l.left(i), l.right(i)) << "frame " << i;
    EXPECT_NEAR(tone_hz(l, 0, 44100), 440.0, 4.0);
  }
  // FL 440, FR 1000, FC 2500, LFE 60, BL 3300, BR 5000 Hz, each at 0.5: the
  // standard downmix puts the fronts on their side, the centre on both and
  // each rear on its side at -3 dB, and leaves out the effects channel.
  struct Part {
    double hz, left, right;
  };
  const Part parts[] = {{440, 0.5, 0},
                        {1000, 0, 0.5},
                        {2500, 0.5 * MINUS_3_DB, 0.5 * MINUS_3_DB},
                        {60, 0, 0},
                        {3300, 0.5 * MINUS_3_DB, 0},
                        {5000, 0, 0.5 * MINUS_3_DB}};
  for (const char* file : {"surround.flac", "surround.wav", "surround.m4a"}) {
    SCOPED_TRACE(file);
    Load l = load_direct(fixture(file));
    ASSERT_TRUE(l.finished);
    for (const Part& p : parts) {
      SCOPED_TRACE(p.hz);
      EXPECT_NEAR(level_of(l, 0, p.hz), p.left, 0.01);
      EXPECT_NEAR(level_of(l, 1, p.hz), p.right, 0.01);
    }
  }
}

// A 5.1 track whose music is all in the centre (dialogue-style mixes): it
// must be heard on both sides, not dropped with the channels past the pair.
TEST(Loader, AFiveOneTrackWithOnlyItsCentreIsHeard) {
  fs::path p = Scratch::dir() / "centre_only.flac";
  ASSERT_EQ(run(ffmpeg("-f lavfi -i \"aevalsrc=0|0|0.5*sin(2*PI*440*t)|0|0|0:c=5.1:s=44100:d=2\" -c:a flac '" +
                       p.string() + "'")),
            0);
  Load l = load_direct(p);
  ASSERT_TRUE(l.finished);
  EXPECT_NEAR(level_of(l, 0, 440), 0.5 * MINUS_3_DB, 0.005);
  EXPECT_NEAR(level_of(l, 1, 440), 0.5 * MINUS_3_DB, 0.005);
}

// ---------------------------------------------------------------- extreme samples

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// What a decoder can hand over in a float format, and what the deck gets.
struct Extreme {
  double in;
  float out;
};
const Extreme EXTREMES[] = {{0.25, 0.25f}, {-1.0, -1.0f},  {NaN, 0.0f}, {INF, 0.0f},    {-INF, 0.0f},
                            {3e38, 4.0f},  {-3e38, -4.0f}, {5.0, 4.0f}, {-40.0, -4.0f}, {1e300, 4.0f}};

template <class T>
void fill_frame(AVFrame& f, bool planar) {
  const int n = f.nb_samples;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      // Left carries the case; right its negation, to catch a swapped side.
      const double v = c == 0 ? EXTREMES[i].in : -EXTREMES[i].in;
      T* plane = reinterpret_cast<T*>(f.extended_data[planar ? c : 0]);
      plane[planar ? i : 2 * i + c] = static_cast<T>(v);
    }
  }
}

TEST(LoaderSamples, NonFiniteAndHugeValuesInEachFloatFormat) {
  const int n = static_cast<int>(std::size(EXTREMES));
  for (AVSampleFormat fmt : {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_DBLP}) {
    SCOPED_TRACE(av_get_sample_fmt_name(fmt));
    const bool is_double = fmt == AV_SAMPLE_FMT_DBL || fmt == AV_SAMPLE_FMT_DBLP;
    AVFrame* frame = av_frame_alloc();
    frame->format = fmt;
    frame->nb_samples = n;
    av_channel_layout_default(&frame->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    const bool planar = av_sample_fmt_is_planar(fmt);
    // 1e300 does not fit a float (the conversion itself would be undefined):
    // in the float formats it stands as the largest float instead.
    if (is_double) {
      fill_frame<double>(*frame, planar);
    } else {
      for (int i = 0; i < n; ++i) {
        float v = std::fabs(EXTREMES[i].in) > 3.4e38 && std::isfinite(EXTREMES[i].in)
                      ? std::numeric_limits<float>::max()
                      : static_cast<float>(EXTREMES[i].in);
        float* l = reinterpret_cast<float*>(frame->extended_data[0]);
        float* r = reinterpret_cast<float*>(frame->extended_data[planar ? 1 : 0]);
        l[planar ? i : 2 * i] = v;
        r[planar ? i : 2 * i + 1] = -v;
      }
    }
    std::vector<float> out;
    ASSERT_TRUE(loader::append_stereo(*frame, out));
    ASSERT_EQ(out.size(), 2u * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(EXTREMES[i].in);
      EXPECT_EQ(out[2 * i], EXTREMES[i].out);
      EXPECT_EQ(out[2 * i + 1], -EXTREMES[i].out);
    }
    av_frame_free(&frame);
  }
}

// A WAV in IEEE float, 32 or 64 bits, stereo, written by hand: encoders
// refuse to write the values a damaged file holds.
void write_float_wav(const fs::path& p, int bits, const std::vector<double>& interleaved) {
  std::string data;
  for (double v : interleaved) {
    if (bits == 32) {
      const float f = std::isfinite(v) && std::fabs(v) > 3.4e38 ? std::copysign(3.4e38f, static_cast<float>(v))
                                                                : static_cast<float>(v);
      data.append(reinterpret_cast<const char*>(&f), 4);
    } else {
      data.append(reinterpret_cast<const char*>(&v), 8);
    }
  }
  auto u32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  std::string w = "RIFF";
  u32(w, static_cast<uint32_t>(36 + data.size()));
  w += "WAVEfmt ";
  u32(w, 16);
  u16(w, 3);  // IEEE float
  u16(w, 2);
  u32(w, 44100);
  u32(w, 44100 * 2 * bits / 8);
  u16(w, static_cast<uint16_t>(2 * bits / 8));
  u16(w, static_cast<uint16_t>(bits));
  w += "data";
  u32(w, static_cast<uint32_t>(data.size()));
  write_file(p, w + data);
}

// The one-sample faults of damaged files, through the whole loader: the bad
// values are caught, everything around them is untouched.
TEST(LoaderSamples, FloatWavFilesWithExtremeSamplesLoadChecked) {
  for (int bits : {32, 64}) {
    SCOPED_TRACE(bits);
    std::vector<double> v(2 * 44100);
    for (size_t i = 0; i < v.size() / 2; ++i)
      v[2 * i] = v[2 * i + 1] = 0.5 * std::sin(2 * M_PI * 441.0 * static_cast<double>(i) / 44100);
    const size_t at = 30000;
    v[2 * at] = 3e38;
    v[2 * at + 1] = bits == 64 ? 1e300 : -3e38;
    v[2 * (at + 10)] = NaN;
    v[2 * (at + 20) + 1] = -INF;
    fs::path p = Scratch::dir() / ("extreme_f" + std::to_string(bits) + ".wav");
    write_float_wav(p, bits, v);
    Load l = load_direct(p);
    ASSERT_FALSE(l.error) << *l.error;
    ASSERT_EQ(l.frames(), 44100u);
    EXPECT_EQ(l.left(at), 4.0f);
    EXPECT_EQ(l.right(at), bits == 64 ? 4.0f : -4.0f);
    EXPECT_EQ(l.left(at + 10), 0.0f);
    EXPECT_EQ(l.right(at + 20), 0.0f);
    for (size_t i = 0; i < l.frames(); ++i) {
      if (i == at || i == at + 10 || i == at + 20)
        continue;
      ASSERT_EQ(l.left(i), static_cast<float>(v[2 * i])) << "frame " << i;
    }
  }
}

TEST(Loader, ChunksAre262144FramesWithTheRemainderLast) {
  struct Case {
    uint64_t frames;
    std::vector<size_t> chunks;
    std::vector<size_t> points;
  };
  for (const Case& c : {Case{262144, {262144}, {64}}, Case{4097, {4097}, {2}}, Case{4096, {4096}, {1}},
                        Case{600000, {262144, 262144, 75712}, {64, 64, 19}}}) {
    SCOPED_TRACE(c.frames);
    Load l = load_direct(wav_of("len" + std::to_string(c.frames) + ".wav", "0.25*sin(2*PI*300*t)|0.25*sin(2*PI*300*t)",
                                44100, c.frames));
    ASSERT_TRUE(l.finished);
    EXPECT_EQ(l.finished->total_frames, c.frames);
    EXPECT_EQ(l.chunk_frames, c.chunks);
    EXPECT_EQ(l.chunk_points, c.points);
  }
}

TEST(Loader, OverviewPutsAToneInItsBand) {
  struct Case {
    double hz;
    int band;  // 0 low, 1 mid, 2 high
  };
  for (const Case& c : {Case{80, 0}, Case{1500, 1}, Case{9000, 2}}) {
    SCOPED_TRACE(c.hz);
    std::string expr = "0.5*sin(2*PI*" + std::to_string(c.hz) + "*t)";
    Load l = load_direct(wav_of("band" + std::to_string(static_cast<int>(c.hz)) + ".wav", expr, 44100, 44100, "mono"));
    ASSERT_TRUE(l.finished);
    ASSERT_GE(l.peaks.size(), 10u);
    const OverviewPoint& p = l.peaks[5];  // settled filters
    float bands[3] = {p.low, p.mid, p.high};
    // The low and high passbands keep the tone's amplitude 0.5; the
    // constant-skirt band-pass peaks at a gain of Q = 0.7.
    float gain = c.band == 1 ? 0.7f : 1.0f;
    EXPECT_NEAR(bands[c.band], std::sqrt(0.5f * gain), 0.05f);
    for (int b = 0; b < 3; ++b) {
      if (b != c.band) {
        EXPECT_LT(bands[b], 0.6f * bands[c.band]) << "band " << b;
      }
    }
  }
}

TEST(Loader, RatesTooLowForABandLeaveItAtZero) {
  struct Case {
    uint32_t rate;
    bool low, mid, high;  // whether the band can be computed
  };
  for (const Case& c :
       {Case{8000, true, true, false}, Case{3000, true, false, false}, Case{400, false, false, false}}) {
    SCOPED_TRACE(c.rate);
    std::string expr = "0.5*sin(2*PI*" + std::to_string(c.rate / 8) + "*t)";
    Load l = load_direct(wav_of("rate" + std::to_string(c.rate) + ".wav", expr, c.rate, 5 * c.rate, "mono"));
    ASSERT_TRUE(l.finished) << (l.error ? *l.error : "");
    EXPECT_EQ(l.finished->sample_rate, c.rate);
    EXPECT_EQ(l.frames(), 5u * c.rate);
    float low = 0, mid = 0, high = 0;
    for (const auto& p : l.peaks) {
      low = std::max(low, p.low);
      mid = std::max(mid, p.mid);
      high = std::max(high, p.high);
    }
    EXPECT_EQ(low > 0, c.low);
    EXPECT_EQ(mid > 0, c.mid);
    EXPECT_EQ(high > 0, c.high);
  }
}

TEST(Loader, NamesAndExtensionHints) {
  struct Case {
    const char* path;
    const char* name;
    const char* ext;
  };
  for (const Case& c :
       {Case{"/music/a/track.flac", "track.flac", "flac"}, Case{"track", "track", ""}, Case{"/music/.wav", ".wav", ""},
        Case{"dir/x.tar.mp3", "x.tar.mp3", "mp3"}, Case{"/music/a/", "a", ""}, Case{"/music/a/.", "a", ""},
        Case{"/music/..", "unknown", ""}, Case{"/", "unknown", ""}, Case{"", "unknown", ""},
        Case{"/m/\xff\xfe.wav", "\xef\xbf\xbd\xef\xbf\xbd.wav", "wav"}, Case{"/m/song.\xff", "song.\xef\xbf\xbd", ""},
        Case{"/m/song.", "song.", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(loader::track_name(c.path), c.name);
    EXPECT_EQ(loader::extension_hint(c.path), c.ext);
  }
}

TEST(Loader, ProbeDecidesWhateverTheNameSays) {
  fs::path dir = Scratch::dir() / "names";
  fs::create_directories(dir);
  std::string flac = read_file(fixture("sine.flac"));
  struct Case {
    std::string file;
    std::string name;
  };
  for (const Case& c :
       {Case{"noextension", "noextension"}, Case{".wav", ".wav"}, Case{"liar.mp3", "liar.mp3"},
        Case{"\xff\xfe bad.flac", "\xef\xbf\xbd\xef\xbf\xbd bad.flac"}, Case{"concat:x|y.flac", "concat:x|y.flac"}}) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.file, flac);
    Load l = load_direct(dir / c.file);
    ASSERT_FALSE(l.error) << *l.error;
    EXPECT_EQ(l.info->name, c.name);
    EXPECT_EQ(l.frames(), FIXTURE_FRAMES);
  }
}

TEST(Loader, TagsFromEachTagFormat) {
  // APEv2 on an MP3 (FFmpeg alone does not see it), in the orders that matter.
  struct Case {
    std::vector<std::pair<std::string, std::string>> items;
    std::optional<std::string> artist, album;
  };
  std::string mp3 = read_file(fixture("untagged.mp3"));
  int n = 0;
  for (const Case& c : {Case{{{"Album Artist", "Band"}, {"Artist", "Singer"}, {"Album", "Record"}}, "Singer", "Record"},
                        Case{{{"Album Artist", "Band"}, {"Album", "Record"}}, "Band", "Record"},
                        Case{{{"Artist", std::string("One\0Two", 7)}}, "Two", std::nullopt},
                        Case{{{"Title", "Only a title"}}, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(n);
    fs::path p = Scratch::dir() / ("ape" + std::to_string(n++) + ".mp3");
    write_file(p, mp3);
    append_ape_tag(p, c.items);
    Load l = load_direct(p);
    ASSERT_TRUE(l.finished);
    EXPECT_EQ(l.info->artist, c.artist);
    EXPECT_EQ(l.info->album, c.album);
    EXPECT_NEAR(static_cast<double>(l.frames()), FIXTURE_FRAMES, 4096.0);  // the tag is not decoded as audio
  }
  // Ogg keeps its comments on the stream, not the container.
  for (const char* file : {"sine.ogg", "sine.opus"}) {
    SCOPED_TRACE(file);
    auto input = loader::FileInput::open(fixture(file).string());
    ASSERT_TRUE(input);
    auto format = loader::open_format(**input, "");
    ASSERT_TRUE(format);
    auto tags = loader::read_ffmpeg_tags(format->get(), (*format)->streams[0]);
    EXPECT_EQ(tags.artist, "Test Artist");
    EXPECT_EQ(tags.album, "Test Album");
  }
  // Only an album artist: it stands in for the artist (Matroska: FFmpeg's tags).
  fs::path mka = Scratch::dir() / "album_artist_only.mka";
  ASSERT_EQ(run(ffmpeg("-i '" + fixture("sine.flac").string() +
                       "' -map_metadata -1 -metadata album_artist=Band -c copy '" + mka.string() + "'")),
            0);
  Load l = load_direct(mka);
  EXPECT_EQ(l.info->artist, "Band");
  EXPECT_EQ(l.info->album, std::nullopt);
}

TEST(Loader, TruncatedFilesFinishWithWhatWasDecoded) {
  for (const char* file : {"sine.mp3", "sine.flac", "sine.wav", "sine.ogg", "sine.m4a"}) {
    SCOPED_TRACE(file);
    std::string bytes = read_file(fixture(file));
    fs::path p = Scratch::dir() / (std::string("cut_") + file);
    write_file(p, bytes.substr(0, bytes.size() * 6 / 10));
    Load l = load_direct(p);
    if (std::string(file) == "sine.m4a") {
      // MP4 keeps its index at the end by default: cut there, nothing can be found.
      EXPECT_TRUE(l.error || l.finished);
      continue;
    }
    ASSERT_FALSE(l.error) << *l.error;
    ASSERT_TRUE(l.finished);
    EXPECT_GT(l.frames(), FIXTURE_FRAMES / 3);
    EXPECT_LT(l.frames(), FIXTURE_FRAMES * 8 / 10);
    EXPECT_NEAR(tone_hz(l, 0, 44100), 440.0, 4.0);
  }
}

TEST(Loader, DamagedFramesAreDroppedCountedAndTheTrackGoesOn) {
  fs::path log_path = Scratch::dir() / "damaged.log";
  ASSERT_TRUE(log::init(log_path.string(), log::parse_filter("warn", nullptr)));
  std::string bytes = read_file(fixture("sine.mp3"));
  std::mt19937 rng(1);
  for (size_t k = bytes.size() / 2; k < bytes.size() / 2 + 3000; ++k)
    bytes[k] = static_cast<char>(rng());
  fs::path p = Scratch::dir() / "damaged.mp3";
  write_file(p, bytes);
  // FFmpeg complains about every bad frame; none of it may reach the terminal.
  fs::path err_path = Scratch::dir() / "stderr.txt";
  std::fflush(stderr);
  int saved = dup(2);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(err_fd, 2);
  Load l = load_direct(p);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(err_fd);
  EXPECT_EQ(read_file(err_path), "");
  ASSERT_FALSE(l.error) << *l.error;
  ASSERT_TRUE(l.finished);
  EXPECT_GT(l.frames(), FIXTURE_FRAMES * 8 / 10);
  // The frames after the damage are there: the tone goes on to the end.
  Load tail;
  tail.samples.assign(l.samples.end() - 2 * 44100 / 2, l.samples.end());
  EXPECT_NEAR(tone_hz(tail, 0, 44100), 440.0, 5.0);
  std::string text = read_file(log_path);
  auto at = text.find("dropped ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("WARN", 0), std::string::npos);
  EXPECT_GT(std::atoi(text.c_str() + at + 8), 0);
  EXPECT_EQ(text.find("dropped ", at + 1), std::string::npos) << "one warning per load";
  EXPECT_NE(text.find("ffmpeg"), std::string::npos) << "the decoder's own complaints go to the log";
}

TEST(Loader, DecoderChatterStaysBelowInfo) {
  // What FFmpeg prints about a file at its INFO level (this line comes with
  // many Ogg files) is not worth a line at our INFO; its warnings are.
  struct Case {
    const char* filter;
    bool chatter_logged;
  };
  for (const Case c : {Case{"info", false}, Case{"debug", true}}) {
    fs::path log_path = Scratch::dir() / (std::string("chatter-") + c.filter + ".log");
    ASSERT_TRUE(log::init(log_path.string(), log::parse_filter(c.filter, nullptr)));
    loader::route_library_logs();
    av_log(nullptr, AV_LOG_INFO, "%d bytes of comment header remain\n", 651);
    av_log(nullptr, AV_LOG_WARNING, "Estimating duration from bitrate, this may be inaccurate\n");
    std::string text = read_file(log_path);
    EXPECT_EQ(text.find("DEBUG ffmpeg: 651 bytes of comment header remain") != std::string::npos, c.chatter_logged)
        << c.filter << ":\n"
        << text;
    EXPECT_EQ(text.find("INFO"), std::string::npos) << c.filter << ":\n" << text;
    EXPECT_NE(text.find("WARN ffmpeg: Estimating duration"), std::string::npos) << c.filter << ":\n" << text;
  }
}

TEST(Loader, FilesThatAreNotAudioEndInOneShortLoadError) {
  fs::path dir = Scratch::dir() / "bad";
  fs::create_directories(dir);
  const std::string text = "These are not the sounds you are looking for.\n";
  write_file(dir / "notes", text);
  write_file(dir / "notes.mp3", text);  // the extension tempts the MP3 reader, which then gives up
  write_file(dir / "empty.flac", "");
  write_file(dir / "zeros.wav", std::string(4096, '\0'));
  ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message;
  };
  for (const Case& c :
       {Case{dir / "notes", "not an audio file"}, Case{dir / "notes.mp3", "not an audio file"},
        Case{dir / "zeros.wav", "not an audio file"}, Case{dir / "empty.flac", "empty file"},
        Case{dir / "missing.wav", "cannot read: No such file or directory"}, Case{dir, "cannot read: it is a folder"},
        Case{dir / "pipe.wav", "cannot read: not a regular file"},
        Case{"/dev/zero", "cannot read: not a regular file"}}) {
    SCOPED_TRACE(c.path);
    Load l = load_threaded(c.path);
    ASSERT_EQ(l.statuses.size(), 1u);
    ASSERT_TRUE(l.error);
    EXPECT_EQ(*l.error, c.message);
  }
}

// Loads a file while another thread keeps swapping its path between a real
// track and a FIFO nobody writes to. Whatever the path is at each moment, a
// load ends (loaded or refused); no read ever waits on the FIFO.
TEST(Loader, APathSwappedWithAFifoNeverHoldsALoad) {
  fs::path dir = Scratch::dir() / "swap";
  fs::create_directories(dir);
  const std::string track = read_file(fixture("sine.flac"));
  const fs::path path = dir / "track.flac";
  write_file(path, track);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int k = 0; !stop.load(); ++k) {
      const fs::path tmp = dir / ("next" + std::to_string(k % 2));
      fs::remove(tmp);
      if (k % 2 == 0) {
        mkfifo(tmp.c_str(), 0600);
      } else {
        write_file(tmp, track);
      }
      fs::rename(tmp, path);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int loaded = 0, refused = 0;
  for (int i = 0; i < 30; ++i) {
    auto [tx, rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
    ASSERT_TRUE(start_loader(std::move(tx), path.string(), GENERATION, DECK, nullptr));
    // A loader stuck on the FIFO would keep its sender: the channel would
    // never close and recv() would never end. Wait on another thread.
    auto done = std::async(std::launch::async, [rx = std::move(rx)]() mutable {
      std::vector<AudioStatus> got;
      while (auto st = rx.recv())
        got.push_back(std::move(*st));
      return got;
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      stop = true;
      swapper.join();
      FAIL() << "load " << i << " blocked";  // the stuck thread goes with the process
    }
    const auto got = done.get();
    ASSERT_FALSE(got.empty());
    std::holds_alternative<status::LoadError>(got.back()) ? ++refused : ++loaded;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(loaded + refused, 30);
  std::cout << loaded << " loaded, " << refused << " refused\n";
}

// A loader whose deck got a newer load stops at its next packet: nothing of
// it follows (no LoadFinished, no grid, no error) and it lets go of its
// sender, so its buffers are gone with its thread.
TEST(Loader, ACancelledLoadStopsAndSendsNothingMore) {
  fs::path p = wav_of("long.wav", "0.5*sin(2*PI*440*t)", 44100, 40 * 44100);
  // A small channel: the loader blocks in its sends, as behind a busy
  // controller, and is cancelled somewhere in the middle of the track.
  auto [tx, rx] = make_channel<AudioStatus>(2);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_loader(std::move(tx), p.string(), GENERATION, DECK, cancel));
  std::vector<AudioStatus> got;
  for (int i = 0; i < 3; ++i) {
    auto st = rx.recv();
    ASSERT_TRUE(st);
    got.push_back(std::move(*st));
  }
  cancel->store(true);
  size_t after = 0;
  auto rest = std::async(std::launch::async, [&] {
    while (auto st = rx.recv()) {
      ++after;
      got.push_back(std::move(*st));
    }
  });
  ASSERT_EQ(rest.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the loader did not stop";
  rest.get();
  EXPECT_LE(after, 4u) << "what was in flight, then nothing";
  size_t chunks = 0;
  for (const auto& st : got) {
    EXPECT_FALSE(std::holds_alternative<status::LoadFinished>(st));
    EXPECT_FALSE(std::holds_alternative<status::BeatsDetected>(st));
    EXPECT_FALSE(std::holds_alternative<status::LoadError>(st));
    chunks += std::holds_alternative<status::SamplesChunk>(st);
  }
  EXPECT_LE(chunks, 3u) << "stopped well before the end (7 chunks)";
}

TEST(Loader, ThreadedLoadSendsEverythingInOrder) {
  Load l = load_threaded(fixture("sine.flac"));
  ASSERT_FALSE(l.error);
  ASSERT_TRUE(l.finished);
  EXPECT_EQ(l.finished->total_frames, FIXTURE_FRAMES);
}

TEST(Loader, ClickTrackGetsABeatGridOverTheWholeTrack) {
  // 120 BPM clicks for 20 s.
  fs::path p =
      wav_of("clicks.wav", "if(lt(mod(t\\,0.5)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)", 44100, 20 * 44100, "mono");
  Load l = load_direct(p);
  ASSERT_TRUE(l.finished);
  ASSERT_TRUE(l.beats) << "no beat grid on a click track";
  float bpm = l.beats->bpm;
  EXPECT_TRUE(std::fabs(bpm - 120) < 2 || std::fabs(bpm - 60) < 1 || std::fabs(bpm - 240) < 4) << bpm;
  EXPECT_TRUE(std::is_sorted(l.beats->beats.begin(), l.beats->beats.end()));
  EXPECT_GT(l.beats->beats.back(), l.frames() - 44100);  // extended to the end
}

// Clicks at 120 BPM for a minute and a half, then at 124: the first-minute
// grid goes out first, then the grid over the whole track, which follows the
// step to the end.
TEST(Loader, RefinedGridFollowsTheWholeTrack) {
  const uint32_t rate = 44100;
  const double step_s = 90.0, end_s = 150.0;
  fs::path p = wav_of("clicks-step.wav",
                      "if(lt(if(lt(t\\,90)\\,mod(t\\,0.5)\\,mod(t-90\\,60/124))\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)",
                      rate, static_cast<uint64_t>(end_s * rate), "mono");
  Load l = load_direct(p);
  ASSERT_TRUE(l.finished);
  ASSERT_EQ(l.grids.size(), 2u) << "the first-minute grid, then the whole-track grid";
  const auto& first = l.grids.front();
  const auto& whole = l.grids.back();
  EXPECT_NEAR(first.bpm, 120.0f, 0.1f);
  EXPECT_NEAR(whole.bpm, 120.0f, 0.1f);  // the tempo at the start
  EXPECT_TRUE(std::is_sorted(whole.beats.begin(), whole.beats.end()));
  EXPECT_GT(whole.beats.back(), l.frames() - rate);
  // Every click after the step has a line of the whole-track grid within
  // 15 ms; the first minute's grid, laid on at 120 BPM, has lost them.
  auto nearest = [](const std::vector<uint64_t>& grid, double frame) {
    double best = 1e300;
    for (uint64_t b : grid)
      best = std::min(best, std::fabs(static_cast<double>(b) - frame));
    return best;
  };
  std::size_t lost_by_first = 0, clicks = 0;
  for (double t = step_s + 10 * 60.0 / 124.0; t < end_s - 1.0; t += 60.0 / 124.0) {
    ++clicks;
    EXPECT_LE(nearest(whole.beats, t * rate), 0.015 * rate) << "click at " << t << " s";
    lost_by_first += nearest(first.beats, t * rate) > 0.015 * rate ? 1 : 0;
  }
  EXPECT_GT(lost_by_first * 2, clicks);
}

TEST(Loader, SilenceSaysItHasNoBeatGrid) {
  fs::path p = wav_of("silence.wav", "0", 44100, 10 * 44100, "mono");
  Load l = load_direct(p);
  ASSERT_TRUE(l.finished);
  ASSERT_TRUE(l.beats) << "the deck must learn that there is no grid rather than wait for one";
  EXPECT_TRUE(l.beats->beats.empty());
  EXPECT_EQ(l.beats->bpm, 0.0f);
}

// Every fixture, cut at random points and with random bytes flipped: each
// load must end in LoadError or a normal finish, in order, without a crash.
TEST(Loader, CorruptedFixturesEndCleanly) {
  std::mt19937 rng(20240611);
  fs::path dir = Scratch::dir() / "corrupt";
  fs::create_directories(dir);
  int finished = 0, failed = 0;
  for (const auto& entry : fs::directory_iterator(Fixtures::dir())) {
    if (!entry.is_regular_file())
      continue;
    std::string name = entry.path().filename().string();
    if (name.find('.') == std::string::npos || name.ends_with(".log"))
      continue;
    std::string bytes = read_file(entry.path());
    if (bytes.empty())
      continue;
    for (int v = 0; v < 6; ++v) {
      std::string mutated = bytes;
      if (v < 3) {
        mutated.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng));
      } else {
        int flips = 1 << (2 * v);  // 64, 256, 1024 bytes
        for (int k = 0; k < flips; ++k) {
          mutated[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng)] = static_cast<char>(rng());
        }
      }
      fs::path p = dir / (std::to_string(v) + "_" + name);
      write_file(p, mutated);
      SCOPED_TRACE(p.string());
      Load l = load_direct(p);
      (l.error ? failed : finished)++;
      fs::remove(p);
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace tavrin
