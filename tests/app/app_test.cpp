#include "app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>

#include "file_selector.h"
#include "osc/osc_cmd.h"
#include "termkit/keys.h"
#include "tui.h"
#include "util/log.h"

namespace tavrin {
namespace {

using termkit::Key;
using termkit::KeyEvent;

KeyEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent{Key::Char, c, mods, 0}; }
KeyEvent key(Key k, uint8_t mods = 0) { return KeyEvent{k, 0, mods, 0}; }

// An App wired to channels the test holds the other ends of.
struct Harness {
  Harness() : app(make_osc(), "/music") {
    auto [ctx, crx] = make_channel<AudioCmd>(CMD_CHANNEL_CAPACITY);
    auto [stx, srx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
    cmd_rx = std::move(crx);
    status_tx = std::move(stx);
    std::array<DeckParamsHandle, DECK_COUNT> params;
    for (auto& p : params) p = std::make_shared<DeckParams>();
    app.attach_engine(AudioEngine{std::move(ctx), std::move(srx), params});
    app.dirty = false;
  }
  Receiver<OscAppCmd> make_osc() {
    auto [tx, rx] = make_channel<OscAppCmd>(OSC_CHANNEL_CAPACITY);
    osc_tx = std::move(tx);
    return std::move(rx);
  }
  std::vector<AudioCmd> sent() {
    std::vector<AudioCmd> out;
    while (auto c = cmd_rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  void with_track(DeckId d, std::vector<uint64_t> beats = {}) {
    app.decks[index_of(d)].path = "/music/t.flac";
    app.decks[index_of(d)].beats = std::move(beats);
  }
  void play(DeckId d) {
    app.focused = index_of(d);
    app.toggle_play(false);
    sent();
  }

  Sender<OscAppCmd> osc_tx;
  Receiver<AudioCmd> cmd_rx;
  Sender<AudioStatus> status_tx;
  App app;
};

TEST(AppKeys, FocusAndNudgesWithClamps) {
  Harness h;
  struct Case {
    KeyEvent key;
    size_t focused;
    float Deck::*field;
    float expected;
  };
  // Each row starts from a fresh harness; fields that do not apply use focus only.
  const Case cases[] = {
      {ch('s'), 2, nullptr, 0}, {ch('z'), 1, nullptr, 0}, {ch('x'), 3, nullptr, 0}, {ch('a'), 0, nullptr, 0},
      {key(Key::Up), 0, &Deck::volume, 0.85f},  {key(Key::Down), 0, &Deck::volume, 0.75f},
      {ch(']'), 0, &Deck::pitch, 0.5f},         {ch('['), 0, &Deck::pitch, -0.5f},
      {ch('.'), 0, &Deck::tempo, 1.01f},        {ch(','), 0, &Deck::tempo, 0.99f},
      {ch('='), 0, &Deck::cutoff, 0.05f},       {ch('-'), 0, &Deck::cutoff, -0.05f},
      {ch('p'), 0, &Deck::reverb, 0.05f},       {ch('o'), 0, &Deck::reverb, 0.0f},
  };
  for (const auto& c : cases) {
    Harness t;
    EXPECT_FALSE(t.app.handle_key(c.key));
    EXPECT_TRUE(t.app.dirty);
    EXPECT_EQ(t.app.focused, c.focused);
    if (c.field) {
      EXPECT_FLOAT_EQ(t.app.decks[0].*c.field, c.expected);
    }
    EXPECT_TRUE(t.sent().empty());
  }
  // Clamps: the DeckParams value is written again at the bound.
  for (int i = 0; i < 30; ++i) h.app.handle_key(ch(']'));
  EXPECT_FLOAT_EQ(h.app.decks[0].pitch, 12.0f);
  h.app.params[0]->pitch.store(3.0f);
  h.app.handle_key(ch(']'));
  EXPECT_FLOAT_EQ(h.app.params[0]->pitch.load(), 12.0f);
  for (int i = 0; i < 40; ++i) h.app.handle_key(key(Key::Up));
  EXPECT_FLOAT_EQ(h.app.decks[0].volume, 1.5f);
  for (int i = 0; i < 200; ++i) h.app.handle_key(ch(','));
  EXPECT_FLOAT_EQ(h.app.decks[0].tempo, 0.5f);
  EXPECT_FLOAT_EQ(h.app.params[0]->tempo.load(), 0.5f);
}

// The text of a deck's tempo field as the screen draws it.
std::string tempo_on_screen(const App& app, size_t deck) {
  termkit::Buffer b(termkit::Rect{0, 0, 100, 30});
  draw_base(b, app.decks, app.focused, app.master, b.area());
  // Panels are 50x13 in keyboard order (A S on top, Z X below); the
  // parameter rows are the third to fifth inside each.
  const uint16_t x0 = deck == 2 || deck == 3 ? 50 : 0;
  const uint16_t y0 = deck == 1 || deck == 3 ? 14 : 1;
  for (uint16_t y = y0 + 3; y < y0 + 6; ++y) {
    std::string row;
    for (uint16_t x = x0; x < x0 + 50; ++x)
      row += b.at(x, y).symbol();
    if (const size_t at = row.find("TMPO "); at != std::string::npos)
      return row.substr(at, row.find("×", at) + std::string_view("×").size() - at);
  }
  return "";
}

// Fine tempo and reset: the same clamps and DeckParams writes as , and .,
// the focused deck only, no command; the screen shows three decimals once
// the tempo is not a whole hundredth, however the float steps added up.
TEST(AppKeys, FineTempoAndResetWithClampsAndDisplay) {
  struct Case {
    float start;
    std::vector<KeyEvent> keys;
    size_t deck;
    float tempo;
    std::string shown;
  };
  const auto times = [](int n, KeyEvent k) { return std::vector<KeyEvent>(size_t(n), k); };
  const auto then = [](std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {1.0f, {ch('>')}, 0, 1.001f, "TMPO 1.001×"},
      {1.0f, {ch('<')}, 0, 0.999f, "TMPO 0.999×"},
      {1.0f, {ch('>', termkit::MOD_SHIFT)}, 0, 1.001f, "TMPO 1.001×"},  // reported with its Shift
      {1.0f, times(10, ch('>')), 0, 1.01f, "TMPO 1.01×"},
      {1.0f, then({ch('.')}, times(3, ch('>'))), 0, 1.013f, "TMPO 1.013×"},
      {1.0f, then(times(3, ch('.')), times(30, ch('<'))), 0, 1.0f, "TMPO 1.00×"},
      {1.0f, times(25, ch('<')), 0, 0.975f, "TMPO 0.975×"},
      {1.066f, {ch('r')}, 0, 1.0f, "TMPO 1.00×"},
      {0.5f, {ch('r')}, 0, 1.0f, "TMPO 1.00×"},
      {2.0f, {ch('>')}, 0, 2.0f, "TMPO 2.00×"},
      {1.9995f, {ch('>')}, 0, 2.0f, "TMPO 2.00×"},
      {0.5f, {ch('<')}, 0, 0.5f, "TMPO 0.50×"},
      {1.0f, {ch('s'), ch('>'), ch('>')}, 2, 1.002f, "TMPO 1.002×"},
      {1.0f, {ch('x'), ch('.'), ch('<'), ch('r')}, 3, 1.0f, "TMPO 1.00×"},
  };
  for (const Case& c : cases) {
    Harness h;
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      h.app.decks[i].tempo = c.start;
      h.app.params[i]->tempo.store(-1.0f);  // shows whether the keys wrote it
    }
    for (const KeyEvent& k : c.keys)
      EXPECT_FALSE(h.app.handle_key(k));
    const std::string label = c.shown + " from " + std::to_string(c.start);
    EXPECT_TRUE(h.app.dirty) << label;
    EXPECT_EQ(h.app.focused, c.deck) << label;
    EXPECT_NEAR(h.app.decks[c.deck].tempo, c.tempo, 1e-5f) << label;
    EXPECT_EQ(h.app.params[c.deck]->tempo.load(), h.app.decks[c.deck].tempo) << label;
    for (size_t i = 0; i < DECK_COUNT; ++i)
      if (i != c.deck) {
        EXPECT_EQ(h.app.decks[i].tempo, c.start) << label << ": deck " << i << " is not focused";
      }
    EXPECT_TRUE(h.sent().empty()) << label;
    EXPECT_EQ(tempo_on_screen(h.app, c.deck), c.shown) << label;
  }
  // With other modifiers, or as a capital R, these keys do nothing.
  for (const KeyEvent& k : {ch('<', termkit::MOD_CTRL), ch('>', termkit::MOD_ALT), ch('r', termkit::MOD_ALT),
                            ch('r', termkit::MOD_CTRL), ch('R', termkit::MOD_SHIFT)}) {
    Harness h;
    h.app.decks[0].tempo = 1.25f;
    EXPECT_FALSE(h.app.handle_key(k));
    EXPECT_FALSE(h.app.dirty) << static_cast<uint32_t>(k.ch) << " mods " << int(k.mods);
    EXPECT_EQ(h.app.decks[0].tempo, 1.25f);
  }
}

TEST(AppKeys, QuitAndIgnoredCombinations) {
  struct Case {
    KeyEvent key;
    bool quits;
    bool dirty;
  };
  const Case cases[] = {
      {ch('q'), true, false},
      {ch('q', termkit::MOD_ALT | termkit::MOD_CTRL), true, false},
      {ch('c', termkit::MOD_CTRL), true, false},
      {ch('c', termkit::MOD_CTRL | termkit::MOD_SHIFT), false, false},  // Ctrl+Shift+C
      {ch('c', termkit::MOD_ALT), false, false},                        // Alt+C
      {ch('Q', termkit::MOD_SHIFT), false, false},
      {ch('A'), false, false},                     // upper case without Shift
      {ch('a', termkit::MOD_ALT), false, false},   // a with Alt
      {key(Key::Left, termkit::MOD_CTRL), false, false},
      {key(Key::F, 0), false, false},
      {ch('c'), false, true},                      // set cue
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.app.handle_key(c.key), c.quits) << static_cast<uint32_t>(c.key.ch);
    EXPECT_EQ(h.app.dirty, c.dirty) << static_cast<uint32_t>(c.key.ch);
    EXPECT_EQ(h.app.focused, 0u);
  }
}

TEST(AppPlay, SpaceFollowsPlayStateAndMasterRules) {
  Harness h;
  // No chosen file: nothing happens.
  h.app.handle_key(ch(' '));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.app.decks[0].play_state, PlayState::Stopped);

  // A plays first and becomes master.
  h.with_track(DeckId::A, {0, 500, 1000});
  h.with_track(DeckId::Z, {0, 400});
  h.app.handle_key(ch(' '));
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Play>(cmds[0]));
  EXPECT_EQ(h.app.master, DeckId::A);

  // Z with beats while A is master with beats: armed, SyncPlay(1, 4).
  h.app.handle_key(ch('z'));
  h.app.handle_key(ch(' '));
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  auto* sp = std::get_if<cmd::SyncPlay>(&cmds[0]);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->deck, DeckId::Z);
  EXPECT_EQ(sp->master, DeckId::A);
  EXPECT_EQ(sp->bars_ahead, 1u);
  EXPECT_EQ(sp->bass_kill_bars, 4u);
  EXPECT_EQ(h.app.decks[1].play_state, PlayState::Armed);

  // Space on an armed deck cancels with Stop.
  h.app.handle_key(ch(' '));
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Stop>(cmds[0]));
  EXPECT_EQ(h.app.decks[1].play_state, PlayState::Stopped);

  // Shift+Space forces a plain Play.
  h.app.handle_key(ch(' ', termkit::MOD_SHIFT));
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Play>(cmds[0]));
  EXPECT_EQ(h.app.decks[1].play_state, PlayState::Playing);
  EXPECT_EQ(h.app.master, DeckId::A);
}

TEST(AppPlay, PausedDeckWithoutMasterBeatsResumesPlainly) {
  Harness h;
  h.with_track(DeckId::A);  // master without beats
  h.with_track(DeckId::S, {0, 500});
  h.play(DeckId::A);
  h.app.focused = 2;
  h.app.decks[2].play_state = PlayState::Paused;
  h.app.toggle_play(false);
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Play>(cmds[0]));
}

TEST(AppPlay, MasterIsHandedOnInDeckOrder) {
  Harness h;
  for (auto d : {DeckId::A, DeckId::Z, DeckId::S, DeckId::X}) h.with_track(d);
  h.play(DeckId::A);
  h.app.decks[2].play_state = PlayState::Playing;  // S
  h.app.decks[3].play_state = PlayState::Playing;  // X
  h.app.focused = 0;
  h.app.toggle_play(false);  // pause A
  EXPECT_EQ(h.app.decks[0].play_state, PlayState::Paused);
  EXPECT_EQ(h.app.master, DeckId::S);
  h.app.decks[3].play_state = PlayState::Stopped;
  h.app.focused = 2;
  h.app.handle_key(key(Key::Enter));  // stop S: nothing else plays
  EXPECT_FALSE(h.app.master.has_value());
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cmd::Pause>(cmds[0]));
  EXPECT_TRUE(std::holds_alternative<cmd::Stop>(cmds[1]));
}

TEST(AppSync, AMasterThatEndsOrIsReloadedHandsTheRoleOn) {
  // Otherwise Space on another deck would arm it on a master that never
  // reaches its next bar line.
  for (const bool reload : {false, true}) {
    Harness h;
    for (auto d : {DeckId::A, DeckId::Z, DeckId::S}) h.with_track(d, {0, 500});
    h.app.decks[0].bpm = 120.0f;
    h.play(DeckId::A);
    h.play(DeckId::S);  // armed on A
    h.app.handle_audio_status(status::SyncStarted{DeckId::S});
    if (reload) {
      h.app.load_track(DeckId::A, "/music/next.flac");
      EXPECT_EQ(h.app.decks[0].play_state, PlayState::Stopped);
      EXPECT_TRUE(h.app.decks[0].beats.empty());
      EXPECT_FALSE(h.app.decks[0].bpm.has_value());
    } else {
      h.app.handle_audio_status(status::Ended{DeckId::A});
    }
    EXPECT_EQ(h.app.master, DeckId::S) << "reload " << reload;
    // Z now arms on S, the deck that plays.
    h.sent();
    h.play(DeckId::Z);
    EXPECT_EQ(h.app.decks[1].play_state, PlayState::Armed);
    h.app.handle_audio_status(status::Ended{DeckId::S});
    EXPECT_FALSE(h.app.master.has_value());
  }
}

TEST(AppSync, CancellingAnArmRestoresTheTempoFromBefore) {
  struct Case {
    const char* how;
    KeyEvent key;
  };
  for (const Case c : {Case{"Space", ch(' ')}, Case{"Enter", key(Key::Enter)}}) {
    Harness h;
    h.with_track(DeckId::A, {0, 500});
    h.with_track(DeckId::Z, {0, 400});
    h.play(DeckId::A);
    h.app.decks[1].tempo = 0.97f;
    h.app.params[1]->tempo.store(0.97f);
    h.play(DeckId::Z);
    // The engine matched Z's tempo and says so.
    h.app.params[1]->tempo.store(1.25f);
    h.app.handle_audio_status(status::SyncArmed{DeckId::Z});
    EXPECT_FLOAT_EQ(h.app.decks[1].tempo, 1.25f);
    h.app.handle_key(c.key);
    EXPECT_EQ(h.app.decks[1].play_state, PlayState::Stopped) << c.how;
    EXPECT_FLOAT_EQ(h.app.decks[1].tempo, 0.97f) << c.how;
    EXPECT_FLOAT_EQ(h.app.params[1]->tempo.load(), 0.97f) << c.how;
  }
  // A start that went through keeps the matched tempo.
  Harness h;
  h.with_track(DeckId::A, {0, 500});
  h.with_track(DeckId::Z, {0, 400});
  h.play(DeckId::A);
  h.play(DeckId::Z);
  h.app.params[1]->tempo.store(1.25f);
  h.app.handle_audio_status(status::SyncArmed{DeckId::Z});
  h.app.handle_audio_status(status::SyncStarted{DeckId::Z});
  h.app.handle_key(key(Key::Enter));
  EXPECT_FLOAT_EQ(h.app.decks[1].tempo, 1.25f);
}

TEST(AppTransport, SeekAndCueCommands) {
  Harness h;
  Deck& d = h.app.decks[0];
  d.total_frames = 1000;
  d.position = 500;
  h.app.handle_key(key(Key::Right));
  h.app.handle_key(key(Key::Left));
  d.position = 2000;  // beyond the known length counts as the end
  h.app.handle_key(key(Key::Right));
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_FLOAT_EQ(std::get<cmd::Seek>(cmds[0]).fraction, 0.51f);
  EXPECT_FLOAT_EQ(std::get<cmd::Seek>(cmds[1]).fraction, 0.49f);
  EXPECT_FLOAT_EQ(std::get<cmd::Seek>(cmds[2]).fraction, 1.0f);

  // goto_cue without a cue: position stays, GotoCue still sent.
  h.app.handle_key(ch('v'));
  EXPECT_EQ(d.position, 2000u);
  d.position = 300;
  h.app.handle_key(ch('c'));
  EXPECT_EQ(d.cue, 300u);
  d.position = 900;
  h.app.handle_key(ch('v'));
  EXPECT_EQ(d.position, 300u);
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<cmd::GotoCue>(cmds[0]));
  EXPECT_TRUE(std::holds_alternative<cmd::SetCue>(cmds[1]));
  EXPECT_TRUE(std::holds_alternative<cmd::GotoCue>(cmds[2]));
}

TEST(AppStatus, TrackInfoChunksAndFinish) {
  Harness h;
  Deck& d = h.app.decks[1];
  d.total_frames = 777;
  d.cue = 5;
  d.bpm = 120.0f;
  d.peaks.push_back({1, 1, 1});
  d.play_state = PlayState::Playing;
  d.load_generation = 7;
  h.app.handle_audio_status(status::TrackInfo{DeckId::Z, 7, "song.flac", "Artist", std::nullopt, 0, 48000});
  EXPECT_TRUE(h.app.dirty);
  EXPECT_EQ(d.name, "song.flac");
  EXPECT_EQ(d.artist, "Artist");
  EXPECT_FALSE(d.album);
  EXPECT_EQ(d.total_frames, 0u);  // no length declared: none shown until the end of the load
  EXPECT_EQ(d.sample_rate, 48000u);
  EXPECT_EQ(d.play_state, PlayState::Stopped);
  EXPECT_TRUE(d.peaks.empty());
  EXPECT_FALSE(d.bpm);
  EXPECT_FALSE(d.cue) << "the engine's cue went back to the start with the load";

  h.app.dirty = false;
  h.app.handle_audio_status(status::SamplesChunk{DeckId::Z, 7, std::vector<float>(10, 0.5f), 48000});
  EXPECT_FALSE(h.app.dirty);
  h.app.handle_audio_status(status::LoadFinished{DeckId::Z, 7, 0, 48000});
  EXPECT_EQ(d.total_frames, 0u);
  h.app.handle_audio_status(status::BeatsDetected{DeckId::Z, 7, {10, 20}, 128.0f});
  EXPECT_EQ(d.bpm, 128.0f);
  EXPECT_EQ(d.beats, (std::vector<uint64_t>{10, 20}));
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 3u);
  const auto& app = std::get<cmd::AppendSamples>(cmds[0]);
  EXPECT_EQ(app.generation, 7u);
  EXPECT_EQ(app.samples.size(), 10u);
  EXPECT_EQ(app.sample_rate, 48000u);
  EXPECT_EQ(std::get<cmd::LoadFinished>(cmds[1]).generation, 7u);
  EXPECT_EQ(std::get<cmd::SetBeats>(cmds[2]).beats.size(), 2u);
  EXPECT_EQ(std::get<cmd::SetBeats>(cmds[2]).generation, 7u);
}

// A long track's load, superseded by a short one on the same deck: whatever
// the old loader still sends, in whatever order, never reaches the deck or
// the engine; only the new load counts.
TEST(AppStatus, StatusesOfASupersededLoadAreDropped) {
  Harness h;
  Deck& d = h.app.decks[3];
  // Two loads into X from the selector: the deck counts them as the engine does.
  for (const char* file : {"/m/long.flac", "/m/short.wav"}) {
    h.app.selector = std::make_unique<FileSelector>(DeckId::X, "/m", PathList{file});
    h.app.handle_key(key(Key::Enter));
    const auto cmds = h.sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<cmd::Load>(cmds[0]).path, file);
  }
  ASSERT_EQ(d.load_generation, 2u);
  h.app.handle_audio_status(status::TrackInfo{DeckId::X, 2, "short.wav", std::nullopt, std::nullopt, 90 * 44100, 44100});
  const std::vector<AudioStatus> stale = {
      status::TrackInfo{DeckId::X, 1, "long.flac", "Old", "Old", 1800 * 44100ull, 44100},
      status::WaveformChunk{DeckId::X, 1, std::vector<OverviewPoint>(64, {1, 1, 1}), 0},
      status::SamplesChunk{DeckId::X, 1, std::vector<float>(8, 0.5f), 44100},
      status::LoadFinished{DeckId::X, 1, 1800 * 44100ull, 44100},
      status::BeatsDetected{DeckId::X, 1, {100, 200, 300}, 124.0f},
      status::LoadError{DeckId::X, 1, "damaged audio file"},
  };
  for (const AudioStatus& st : stale) h.app.handle_audio_status(st);
  EXPECT_EQ(d.name, "short.wav");
  EXPECT_FALSE(d.artist);
  EXPECT_EQ(d.total_frames, 90 * 44100u);
  EXPECT_FALSE(d.bpm);
  EXPECT_TRUE(d.beats.empty());
  EXPECT_TRUE(d.peaks.empty());
  EXPECT_TRUE(h.sent().empty()) << "nothing of the old load goes to the engine";

  // The engine's own statuses carry no load and always apply.
  h.app.handle_audio_status(status::Position{DeckId::X, 10});
  EXPECT_EQ(d.position, 10u);
}

TEST(AppStatus, MetersDecayAndPlayStates) {
  Harness h;
  Deck& d = h.app.decks[0];
  for (float level : {1.0f, 0.0f, 0.0f}) h.app.handle_audio_status(status::Vu{DeckId::A, level, level / 2});
  EXPECT_FLOAT_EQ(d.vu[0], 0.65f * 0.65f);
  EXPECT_FLOAT_EQ(d.vu[1], 0.5f * 0.65f * 0.65f);

  h.app.params[0]->tempo.store(1.066f);  // what the engine matched
  h.app.handle_audio_status(status::SyncArmed{DeckId::A});
  EXPECT_EQ(d.play_state, PlayState::Armed);
  EXPECT_FLOAT_EQ(d.tempo, 1.066f);
  h.app.handle_audio_status(status::SyncStarted{DeckId::A});
  EXPECT_EQ(d.play_state, PlayState::Playing);
  h.app.master = DeckId::A;
  h.app.handle_audio_status(status::Ended{DeckId::A});
  EXPECT_EQ(d.play_state, PlayState::Stopped);
  EXPECT_FALSE(h.app.master.has_value());  // an ended master hands the role on (nobody else plays)
  h.app.handle_audio_status(status::Position{DeckId::A, 4410});
  EXPECT_EQ(d.position, 4410u);
}

TEST(AppStatus, LoadErrorIsLoggedAndShown) {
  auto log_path = std::filesystem::temp_directory_path() / "tavrin-app-test.log";
  ASSERT_TRUE(log::init(log_path.string(), log::parse_filter("", nullptr)));
  Harness h;
  h.with_track(DeckId::S);
  h.app.handle_audio_status(status::LoadError{DeckId::S, h.app.decks[2].load_generation, "x"});
  EXPECT_EQ(h.app.decks[2].name, "ERR: x");
  EXPECT_TRUE(h.app.decks[2].path.has_value());
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("ERROR tavrin::app: Deck S: x"), std::string::npos) << ss.str();
  std::filesystem::remove(log_path);
}

TEST(AppOsc, CommandsUseTheSameClampsAndMasterRules) {
  Harness h;
  h.app.apply_osc(OscAppCmd{osc_cmd::Fader{DeckId::X, 3.0f}});
  EXPECT_FLOAT_EQ(h.app.decks[3].volume, 1.5f);
  EXPECT_FLOAT_EQ(h.app.params[3]->volume.load(), 1.5f);
  EXPECT_FALSE(h.app.dirty);  // the next timed redraw shows it
  h.app.apply_osc(OscAppCmd{osc_cmd::Pitch{DeckId::A, 20.0f}});
  EXPECT_FLOAT_EQ(h.app.decks[0].pitch, 12.0f);
  h.app.apply_osc(OscAppCmd{osc_cmd::Cutoff{DeckId::A, -3.0f}});
  EXPECT_FLOAT_EQ(h.app.params[0]->cutoff.load(), -1.0f);

  // OSC Play needs no chosen file and makes the first player master.
  h.app.apply_osc(OscAppCmd{osc_cmd::Audio{cmd::Play{DeckId::S}}});
  h.app.apply_osc(OscAppCmd{osc_cmd::Audio{cmd::Play{DeckId::Z}}});
  EXPECT_EQ(h.app.master, DeckId::S);
  h.app.apply_osc(OscAppCmd{osc_cmd::Audio{cmd::Stop{DeckId::S}}});
  EXPECT_EQ(h.app.master, DeckId::Z);
  EXPECT_EQ(h.app.decks[2].play_state, PlayState::Stopped);
  h.app.apply_osc(OscAppCmd{osc_cmd::Audio{cmd::Seek{DeckId::Z, 0.25f}}});
  // A cue set from OSC is where the deck is, as from the key: the screen marks it.
  h.app.decks[1].position = 4410;
  h.app.apply_osc(OscAppCmd{osc_cmd::Audio{cmd::SetCue{DeckId::Z}}});
  EXPECT_EQ(h.app.decks[1].cue, 4410u);
  EXPECT_FALSE(h.app.decks[0].cue);
  h.app.decks[1].position = 9000;
  h.app.apply_osc(OscAppCmd{osc_cmd::Audio{cmd::GotoCue{DeckId::Z}}});
  EXPECT_EQ(h.app.decks[1].cue, 4410u);
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_FLOAT_EQ(std::get<cmd::Seek>(cmds[3]).fraction, 0.25f);
  EXPECT_TRUE(std::holds_alternative<cmd::SetCue>(cmds[4]));
  EXPECT_TRUE(std::holds_alternative<cmd::GotoCue>(cmds[5]));
}

// The loader sends the first minute's grid and then the whole track's: the
// deck shows and the engine gets the newer one.
TEST(AppStatus, ANewerGridReplacesTheFirst) {
  Harness h;
  Deck& d = h.app.decks[1];
  h.app.handle_audio_status(status::BeatsDetected{DeckId::Z, 0, {100, 22150, 44200}, 119.9f});
  h.app.handle_audio_status(status::BeatsDetected{DeckId::Z, 0, {120, 22170, 44220, 66270}, 120.0f});
  EXPECT_EQ(d.bpm, 120.0f);
  EXPECT_EQ(d.beats, (std::vector<uint64_t>{120, 22170, 44220, 66270}));
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 2u);
  const auto& last = std::get<cmd::SetBeats>(cmds[1]);
  EXPECT_EQ(last.beats, d.beats);
  EXPECT_EQ(last.bpm, 120.0f);
}

// P is Shift+Space for terminals that send Shift+Space as a plain space.
TEST(AppPlay, PStartsWithoutSync) {
  for (uint8_t mods : {uint8_t{termkit::MOD_SHIFT}, uint8_t{0}}) {
    Harness h;
    h.with_track(DeckId::A, {0, 500, 1000});
    h.with_track(DeckId::Z, {0, 400});
    h.play(DeckId::A);
    h.app.handle_key(ch('z'));
    h.app.handle_key(ch('P', mods));
    auto cmds = h.sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cmd::Play>(cmds[0])) << "a plain Play, not SyncPlay";
    EXPECT_EQ(h.app.decks[1].play_state, PlayState::Playing);
    h.app.handle_key(ch('P', mods));
    EXPECT_EQ(h.app.decks[1].play_state, PlayState::Paused);
  }
  Harness h;
  h.with_track(DeckId::A);
  h.app.handle_key(ch('P', termkit::MOD_CTRL));
  EXPECT_TRUE(h.sent().empty()) << "Ctrl+P is not bound";
}

// Enter in the selector: a deck that plays is replaced only on a second
// Enter; a deck that does not play is loaded at once. The focus stays.
TEST(AppSelector, LoadIntoAPlayingDeckAsksFirst) {
  const PathList files = {"/music/a.flac", "/music/b.flac"};
  struct Case {
    PlayState state;
    std::vector<Key> keys;  // after the selector opens for deck Z
    bool loads;
    bool open_after;
  };
  const Case cases[] = {
      {PlayState::Stopped, {Key::Enter}, true, false},
      {PlayState::Paused, {Key::Enter}, true, false},
      {PlayState::Playing, {Key::Enter}, false, true},
      {PlayState::Playing, {Key::Enter, Key::Enter}, true, false},
      {PlayState::Playing, {Key::Enter, Key::Esc}, false, true},
      {PlayState::Playing, {Key::Enter, Key::Esc, Key::Enter}, false, true},  // asks again
      {PlayState::Playing, {Key::Enter, Key::Esc, Key::Esc}, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Harness h;
    h.with_track(DeckId::Z);
    h.app.decks[1].play_state = c.state;
    h.app.focused = 3;
    h.app.selector = std::make_unique<FileSelector>(DeckId::Z, "/music", files);
    for (Key k : c.keys)
      h.app.handle_key(key(k));
    const auto cmds = h.sent();
    EXPECT_EQ(cmds.size(), c.loads ? 1u : 0u) << "case " << i;
    if (c.loads && !cmds.empty()) {
      EXPECT_EQ(std::get<cmd::Load>(cmds[0]).path, "/music/a.flac");
      EXPECT_EQ(std::get<cmd::Load>(cmds[0]).deck, DeckId::Z);
      EXPECT_EQ(h.app.decks[1].path, "/music/a.flac");
    } else {
      EXPECT_EQ(h.app.decks[1].path, "/music/t.flac") << "case " << i;
    }
    EXPECT_EQ(h.app.selector != nullptr, c.open_after) << "case " << i;
    EXPECT_EQ(h.app.focused, 3u) << "loading does not move the focus";
  }
}

TEST(AppStatus, NotesForAFailedLoadNoGridAndAnImmediateSyncStart) {
  auto log_path = std::filesystem::temp_directory_path() / "tavrin-app-notes-test.log";
  ASSERT_TRUE(log::init(log_path.string(), log::parse_filter("info", nullptr)));
  struct Case {
    AudioStatus status;
    std::string note;
    bool is_error;
    std::string logged;
  };
  const Case cases[] = {
      {status::LoadError{DeckId::S, 0, "Invalid data"}, "cannot load: Invalid data", true, "Deck S: Invalid data"},
      {status::BeatsDetected{DeckId::S, 0, {}, 0.0f}, "no beat grid", false, "Deck S: no beat grid"},
      {status::SyncStarted{DeckId::S, true}, "no sync: started at once", false, "Deck S: no usable beat grid"},
  };
  for (const Case& c : cases) {
    Harness h;
    Deck& d = h.app.decks[2];
    d.bpm = 120.0f;
    const auto before = std::chrono::steady_clock::now();
    h.app.handle_audio_status(c.status);
    EXPECT_EQ(d.note, c.note);
    EXPECT_EQ(d.note_is_error, c.is_error) << c.note;
    h.app.tick(before + std::chrono::seconds(2));
    EXPECT_EQ(d.note, c.note) << "still shown after 2 s";
    h.app.dirty = false;
    h.app.tick(before + std::chrono::seconds(10));
    EXPECT_TRUE(d.note.empty()) << "gone after a few seconds";
    EXPECT_TRUE(h.app.dirty);
  }
  {
    Harness h;
    h.app.decks[0].bpm = 120.0f;
    h.app.handle_audio_status(status::BeatsDetected{DeckId::A, 0, {}, 0.0f});
    EXPECT_FALSE(h.app.decks[0].bpm) << "no grid, no BPM";
    h.app.handle_audio_status(status::BeatsDetected{DeckId::A, 0, {100, 200}, 120.0f});
    EXPECT_TRUE(h.app.decks[0].note.empty()) << "a grid that arrives later takes the note away";
    h.app.handle_audio_status(status::SyncStarted{DeckId::A});
    EXPECT_TRUE(h.app.decks[0].note.empty()) << "a synchronised start leaves no note";
  }
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  for (const Case& c : cases)
    EXPECT_NE(ss.str().find(c.logged), std::string::npos) << c.logged;
  std::filesystem::remove(log_path);
}

// Meters of a deck that is not playing fall as they do between two levels
// while it plays: by 0.65 per 16 ms. Loading or stopping starts them at zero.
TEST(AppMeters, FallWhenNotPlayingAndStartFromZero) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    PlayState state;
    bool falls;
  };
  for (const Case& c : {Case{PlayState::Playing, false}, Case{PlayState::Paused, true}, Case{PlayState::Stopped, true},
                        Case{PlayState::Armed, true}}) {
    Harness h;
    Deck& d = h.app.decks[0];
    d.play_state = c.state;
    h.app.handle_audio_status(status::Vu{DeckId::A, 1.0f, 0.5f});
    h.app.tick(t0);
    h.app.tick(t0 + milliseconds(33));  // two steps
    EXPECT_FLOAT_EQ(d.vu[0], c.falls ? 0.65f * 0.65f : 1.0f) << int(c.state);
    EXPECT_FLOAT_EQ(d.vu[1], c.falls ? 0.5f * 0.65f * 0.65f : 0.5f) << int(c.state);
    EXPECT_EQ(h.app.animating(), true) << "a lit meter keeps the screen moving";
    h.app.tick(t0 + milliseconds(2000));
    EXPECT_EQ(d.vu[0] == 0.0f, c.falls) << "comes to rest at zero";
    EXPECT_EQ(h.app.animating(), !c.falls);
  }
  {
    // A playing deck's meters fall too while there is no sound server.
    Harness h;
    h.app.decks[0].play_state = PlayState::Playing;
    h.app.decks[0].vu[0] = 1.0f;
    h.app.engine->link->store(SoundLink::Lost);
    h.app.tick(t0);
    h.app.tick(t0 + milliseconds(16));
    EXPECT_FLOAT_EQ(h.app.decks[0].vu[0], 0.65f);
  }
  Harness h;
  h.with_track(DeckId::A);
  Deck& d = h.app.decks[0];
  d.vu[0] = d.vu[1] = 0.8f;
  h.app.handle_audio_status(status::TrackInfo{DeckId::A, 0, "new.flac", std::nullopt, std::nullopt, 100, 44100});
  EXPECT_EQ(d.vu[0], 0.0f);
  EXPECT_EQ(d.vu[1], 0.0f);
  h.play(DeckId::A);
  d.vu[0] = d.vu[1] = 0.8f;
  h.app.handle_key(key(Key::Enter));  // stop
  EXPECT_EQ(d.vu[0], 0.0f);
  EXPECT_EQ(d.vu[1], 0.0f);
}

TEST(AppEngine, SoundLinkAndBassCutReachTheScreen) {
  Harness h;
  const auto now = std::chrono::steady_clock::now();
  for (SoundLink link : {SoundLink::NoServer, SoundLink::Up, SoundLink::Lost}) {
    h.app.dirty = false;
    h.app.engine->link->store(link);
    h.app.tick(now);
    EXPECT_EQ(h.app.sound_link, link);
    EXPECT_TRUE(h.app.dirty);
  }
  h.app.dirty = false;
  h.app.tick(now);
  EXPECT_FALSE(h.app.dirty) << "nothing changed";

  Deck& d = h.app.decks[1];
  h.app.params[1]->bass_kill_remaining.store(1000);
  h.app.tick(now);
  EXPECT_FALSE(d.bass_cut) << "only a playing deck's bass is cut";
  d.play_state = PlayState::Playing;
  h.app.tick(now);
  EXPECT_TRUE(d.bass_cut);
  EXPECT_TRUE(h.app.dirty);
  h.app.params[1]->bass_kill_remaining.store(0);
  h.app.tick(now);
  EXPECT_FALSE(d.bass_cut);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Hot cue keys: 1-4 set an unset hot cue where the deck is (snapped to its
// grid within an eighth of a beat) or jump to a set one; ! @ # $ clear, with
// or without the Shift a terminal may report. Every one is sent to the engine.
TEST(AppCues, HotCueKeysSetJumpClearAndSnap) {
  struct Step {
    KeyEvent key;
    uint64_t position;  // where the deck is when the key comes
    std::array<std::optional<uint64_t>, HOT_CUE_COUNT> hot_cues;
    uint64_t position_after;
    const char* sent;
  };
  const std::optional<uint64_t> none;
  // Beats every 1000 frames from 0: snapping reaches 125 frames.
  const Step steps[] = {
      {ch('1'), 2100, {2000, none, none, none}, 2100, "HotCue 0"},  // snapped; the deck stays
      {ch('4'), 7500, {2000, none, none, 7500}, 7500, "HotCue 3"},        // half way: as heard
      {ch('2'), 3874, {2000, 3874, none, 7500}, 3874, "HotCue 1"},        // 126 before a beat
      {ch('1'), 9000, {2000, 3874, none, 7500}, 2000, "HotCue 0"},        // set: a jump
      {ch('!'), 2000, {none, 3874, none, 7500}, 2000, "ClearHotCue 0"},
      {ch('$', termkit::MOD_SHIFT), 2000, {none, 3874, none, none}, 2000, "ClearHotCue 3"},
      {ch('#'), 2000, {none, 3874, none, none}, 2000, "ClearHotCue 2"},  // clearing an unset one
      {ch('@'), 2000, {none, none, none, none}, 2000, "ClearHotCue 1"},
      {ch('3'), 5120, {none, none, 5000, none}, 5120, "HotCue 2"},
  };
  Harness h;
  std::vector<uint64_t> beats;
  for (uint64_t b = 0; b < 20000; b += 1000) beats.push_back(b);
  h.with_track(DeckId::A, beats);
  Deck& d = h.app.decks[0];
  for (const Step& s : steps) {
    d.position = s.position;
    h.app.dirty = false;
    EXPECT_FALSE(h.app.handle_key(s.key));
    EXPECT_TRUE(h.app.dirty) << s.sent;
    EXPECT_EQ(d.hot_cues, s.hot_cues) << s.sent;
    EXPECT_EQ(d.position, s.position_after) << s.sent;
    auto cmds = h.sent();
    ASSERT_EQ(cmds.size(), 1u) << s.sent;
    std::string got;
    if (auto* c = std::get_if<cmd::HotCue>(&cmds[0])) got = "HotCue " + std::to_string(c->slot);
    if (auto* c = std::get_if<cmd::ClearHotCue>(&cmds[0])) got = "ClearHotCue " + std::to_string(c->slot);
    EXPECT_EQ(got, s.sent);
    EXPECT_EQ(deck_of(cmds[0]), DeckId::A);
  }
  // The cue snaps the same way; without a grid nothing snaps.
  d.position = 4090;
  h.app.handle_key(ch('c'));
  EXPECT_EQ(d.cue, 4000u);
  d.beats.clear();
  d.position = 4090;
  h.app.handle_key(ch('c'));
  h.app.handle_key(ch('2'));
  EXPECT_EQ(d.cue, 4090u);
  EXPECT_EQ(d.hot_cues[1], 4090u);
  // The focused deck only; other keys with modifiers are not hot cues.
  h.sent();
  h.app.handle_key(ch('1', termkit::MOD_ALT));
  h.app.handle_key(ch('1', termkit::MOD_CTRL));
  EXPECT_TRUE(h.sent().empty());
  for (size_t i = 1; i < DECK_COUNT; ++i)
    EXPECT_EQ(h.app.decks[i].hot_cues, (std::array<std::optional<uint64_t>, HOT_CUE_COUNT>{})) << i;
}

// What the engine reports is what the screen shows; a new track's info
// clears the old track's marks, and a superseded load's report is dropped.
TEST(AppCues, EngineReportsAreMirroredAndANewTrackClearsThem) {
  Harness h;
  Deck& d = h.app.decks[2];
  const std::optional<uint64_t> none;
  h.app.handle_audio_status(status::CuePoints{DeckId::S, 0, 0, {none, 500, none, 9000}});
  EXPECT_EQ(d.hot_cues, (std::array<std::optional<uint64_t>, HOT_CUE_COUNT>{none, 500, none, 9000}));
  EXPECT_FALSE(d.cue) << "a cue never set stays unmarked";
  h.app.handle_audio_status(status::CuePoints{DeckId::S, 0, 4000, {none, 500, none, 9000}});
  EXPECT_EQ(d.cue, 4000u);
  h.app.load_track(DeckId::S, "/music/next.flac");
  h.app.handle_audio_status(status::CuePoints{DeckId::S, 0, 7, {7, 7, 7, 7}});  // from before the load
  EXPECT_EQ(d.cue, 4000u);
  h.app.handle_audio_status(status::TrackInfo{DeckId::S, 1, "next", {}, {}, 1000, 44100});
  EXPECT_FALSE(d.cue);
  EXPECT_EQ(d.hot_cues, (std::array<std::optional<uint64_t>, HOT_CUE_COUNT>{}));
}

// b: the synced start from where the deck is. It arms as Space does (same
// master and grid rules, same fall-back to a plain Play), a second b while
// armed calls it off with the tempo from before, and a playing deck ignores it.
TEST(AppCues, SyncHereArmsFallsBackAndCancels) {
  Harness h;
  h.with_track(DeckId::A, {0, 500, 1000});
  h.with_track(DeckId::Z, {0, 400});
  h.with_track(DeckId::S);  // no grid
  h.app.focused = 0;
  h.app.handle_key(ch('b'));  // no master yet: a plain start, and the master
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Play>(cmds[0]));
  EXPECT_EQ(h.app.master, DeckId::A);
  h.app.handle_key(ch('b'));  // playing: nothing
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.app.decks[0].play_state, PlayState::Playing);

  h.app.decks[1].tempo = 0.97f;
  h.app.params[1]->tempo.store(0.97f);
  h.app.handle_key(ch('z'));
  h.app.handle_key(ch('b'));
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  const auto* here = std::get_if<cmd::SyncPlayHere>(&cmds[0]);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->deck, DeckId::Z);
  EXPECT_EQ(here->master, DeckId::A);
  EXPECT_EQ(h.app.decks[1].play_state, PlayState::Armed);
  h.app.params[1]->tempo.store(1.25f);
  h.app.handle_audio_status(status::SyncArmed{DeckId::Z});
  h.app.handle_key(ch('b'));
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::CancelSync>(cmds[0]));
  EXPECT_EQ(h.app.decks[1].play_state, PlayState::Paused);
  EXPECT_FLOAT_EQ(h.app.decks[1].tempo, 0.97f);
  EXPECT_FLOAT_EQ(h.app.params[1]->tempo.load(), 0.97f);

  // A deck without a grid starts at once; a deck without a track not at all.
  h.app.handle_key(ch('s'));
  h.app.handle_key(ch('b'));
  cmds = h.sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::Play>(cmds[0]));
  h.app.handle_key(ch('x'));
  h.app.handle_key(ch('b'));
  EXPECT_TRUE(h.sent().empty());
}

// { }: a nudge of a playing deck adds 250 ms (11025 frames) at 4 % per
// press, presses add up within their limit; a deck that does not play is
// not nudged. OSC scales the length by the size of its value, clamped to 1.
TEST(AppCues, NudgeKeysAndOscScaleAndClamp) {
  struct Case {
    std::vector<KeyEvent> keys;
    std::vector<float> osc;
    bool playing;
    int64_t pending;
  };
  const Case cases[] = {
      {{ch('}')}, {}, true, NUDGE_FRAMES},
      {{ch('{')}, {}, true, -NUDGE_FRAMES},
      {{ch('}', termkit::MOD_SHIFT), ch('}'), ch('}')}, {}, true, 3 * NUDGE_FRAMES},
      {{ch('}'), ch('{')}, {}, true, 0},
      {std::vector<KeyEvent>(40, ch('{')), {}, true, -NUDGE_MAX_FRAMES},
      {{ch('}')}, {}, false, 0},
      {{}, {0.5f}, true, NUDGE_FRAMES / 2 + 1},  // 5512.5 rounds away from zero
      {{}, {-1.0f}, true, -NUDGE_FRAMES},
      {{}, {7.0f}, true, NUDGE_FRAMES},
      {{}, {-7.0f}, true, -NUDGE_FRAMES},
      {{}, {std::numeric_limits<float>::quiet_NaN()}, true, 0},
      {{}, {0.0f}, true, 0},
      {{}, {1.0f}, false, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.with_track(DeckId::X);
    h.app.focused = 3;
    if (c.playing) h.play(DeckId::X);
    for (const KeyEvent& k : c.keys) h.app.handle_key(k);
    for (float v : c.osc) h.app.apply_osc(OscAppCmd{osc_cmd::Nudge{DeckId::X, v}});
    EXPECT_EQ(h.app.params[3]->nudge_frames.load(), c.pending) << c.keys.size() << " keys, osc " << c.osc.size();
    EXPECT_EQ(h.app.params[0]->nudge_frames.load(), 0);
    EXPECT_TRUE(h.sent().empty()) << "a nudge is a control, not a command";
  }
}

// The OSC hot cue addresses act as the keys do, on the deck they name.
TEST(AppCues, OscHotCuesActAsTheKeys) {
  Harness h;
  h.with_track(DeckId::Z, {0, 1000, 2000});
  Deck& d = h.app.decks[1];
  d.position = 1100;
  h.app.apply_osc(OscAppCmd{osc_cmd::HotCue{DeckId::Z, 1}});
  EXPECT_EQ(d.hot_cues[1], 1000u);
  d.position = 1900;
  h.app.apply_osc(OscAppCmd{osc_cmd::HotCue{DeckId::Z, 1}});
  EXPECT_EQ(d.position, 1000u);
  h.app.apply_osc(OscAppCmd{osc_cmd::ClearHotCue{DeckId::Z, 1}});
  EXPECT_FALSE(d.hot_cues[1]);
  auto cmds = h.sent();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(std::get<cmd::HotCue>(cmds[0]).slot, 1u);
  EXPECT_EQ(std::get<cmd::HotCue>(cmds[1]).deck, DeckId::Z);
  EXPECT_EQ(std::get<cmd::ClearHotCue>(cmds[2]).slot, 1u);
  EXPECT_EQ(h.app.focused, 0u) << "OSC does not move the focus";
}

}  // namespace
}  // namespace tavrin
