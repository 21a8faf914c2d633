// The track loader against real files: fixtures are written by the ffmpeg CLI
// (tests/fixtures/make_fixtures.sh) into a temporary folder once per run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "audio/loader.h"
#include "audio/loader_input.h"
#include "audio/loader_internal.h"
#include "util/log.h"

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
  std::optional<status::BeatsDetected> beats;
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
    ASSERT_FALSE(l.beats) << "a status after BeatsDetected";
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

TEST(Loader, MonoIsDoubledAndSurroundKeepsOnlyTheFrontPair) {
  for (const char* file : {"mono.mp3", "mono.flac", "mono.wav"}) {
    SCOPED_TRACE(file);
    Load l = load_direct(fixture(file));
    ASSERT_TRUE(l.finished);
    for (size_t i = 0; i < l.frames(); ++i)
      ASSERT_EQ(l.left(i), l.right(i)) << "frame " << i;
    EXPECT_NEAR(tone_hz(l, 0, 44100), 440.0, 4.0);
  }
  for (const char* file : {"surround.flac", "surround.wav", "surround.m4a"}) {
    SCOPED_TRACE(file);
    Load l = load_direct(fixture(file));
    ASSERT_TRUE(l.finished);
    EXPECT_NEAR(tone_hz(l, 0, 44100), 440.0, 4.0);
    EXPECT_NEAR(tone_hz(l, 1, 44100), 1000.0, 10.0);
  }
  // Exactly FL and FR, nothing of the centre or the rears mixed in.
  Load l = load_direct(fixture("surround.wav"));
  for (size_t i : {size_t{321}, size_t{54321}}) {
    double t = static_cast<double>(i) / 44100;
    EXPECT_NEAR(l.left(i), 0.5 * std::sin(2 * M_PI * 440 * t), 1e-3);
    EXPECT_NEAR(l.right(i), 0.5 * std::sin(2 * M_PI * 1000 * t), 1e-3);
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
  for (const Case& c : {Case{"/music/a/track.flac", "track.flac", "flac"}, Case{"track", "track", ""},
                        Case{"/music/.wav", ".wav", ""}, Case{"dir/x.tar.mp3", "x.tar.mp3", "mp3"},
                        Case{"/music/a/", "a", ""}, Case{"/music/a/.", "a", ""}, Case{"/music/..", "unknown", ""},
                        Case{"/", "unknown", ""}, Case{"", "unknown", ""}, Case{"/m/\xff\xfe.wav", "unknown", "wav"},
                        Case{"/m/song.\xff", "unknown", ""}, Case{"/m/song.", "song.", ""}}) {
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
  for (const Case& c : {Case{"noextension", "noextension"}, Case{".wav", ".wav"}, Case{"liar.mp3", "liar.mp3"},
                        Case{"\xff\xfe bad.flac", "unknown"}, Case{"concat:x|y.flac", "concat:x|y.flac"}}) {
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

TEST(Loader, FilesThatAreNotAudioEndInOneLoadError) {
  fs::path dir = Scratch::dir() / "bad";
  fs::create_directories(dir);
  const std::string text = "These are not the sounds you are looking for.\n";
  write_file(dir / "notes", text);
  write_file(dir / "notes.mp3", text);  // the extension tempts the MP3 reader, which then gives up
  write_file(dir / "empty.flac", "");
  ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string message;  // "" when any of FFmpeg's texts will do
  };
  for (const Case& c : {Case{dir / "notes", "Invalid data found when processing input"}, Case{dir / "notes.mp3", ""},
                        Case{dir / "empty.flac", ""}, Case{dir / "missing.wav", "No such file or directory"},
                        Case{dir, "Is a directory"}, Case{dir / "pipe.wav", "Not a regular file"},
                        Case{"/dev/zero", "Not a regular file"}}) {
    SCOPED_TRACE(c.path);
    Load l = load_threaded(c.path);
    ASSERT_EQ(l.statuses.size(), 1u);
    ASSERT_TRUE(l.error);
    EXPECT_FALSE(l.error->empty());
    if (!c.message.empty()) {
      EXPECT_EQ(*l.error, c.message);
    }
  }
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
