// The grid on music rendered from MIDI with the General MIDI soundfont
// (bench/corpus/make_corpus.py, whose tempo map gives every beat's time).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "beatgrid/beatgrid.h"
#include "beatgrid/groove.h"
#include "beatgrid/signals.h"

namespace beatgrid {
namespace {

namespace fs = std::filesystem;
using beatgrid::testing::nearest_line;
using beatgrid::testing::tempo_matches;

struct Rendered {
  std::vector<float> samples;  // mono
  uint32_t rate = 0;
  double bpm = 0.0;
  std::vector<double> beats;  // frames
};

// The one song a renderer in bench/corpus (make_corpus.py unless named)
// writes with `options`, decoded to mono floats.
Rendered render_song(const std::string& options, const std::string& renderer = "make_corpus.py") {
  fs::path dir = fs::path(TAVRIN_BINARY_DIR) / "tests" / ("rendered-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ostringstream cmd;
  cmd << "python3 '" << TAVRIN_SOURCE_DIR << "/bench/corpus/" << renderer << "' '" << dir.string() << "' " << options
      << " > /dev/null";
  Rendered r;
  if (std::system(cmd.str().c_str()) != 0)
    return r;
  std::ifstream truth(dir / "truth.tsv");
  std::string file, name, bpm, rate, change, beats;
  std::getline(truth, file, '\t');
  std::getline(truth, name, '\t');
  std::getline(truth, bpm, '\t');
  std::getline(truth, rate, '\t');
  std::getline(truth, change, '\t');
  std::getline(truth, beats);
  r.bpm = std::stod(bpm);
  r.rate = static_cast<uint32_t>(std::stoul(rate));
  std::stringstream list(beats);
  for (std::string t; std::getline(list, t, ',');)
    r.beats.push_back(std::stod(t) * r.rate);
  fs::path raw = dir / "mono.f32";
  std::string decode =
      "ffmpeg -nostdin -loglevel error -y -i '" + (dir / file).string() + "' -ac 1 -f f32le '" + raw.string() + "'";
  if (std::system(decode.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    r.samples.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(r.samples.data()), static_cast<std::streamsize>(r.samples.size() * sizeof(float)));
  }
  fs::remove_all(dir);
  return r;
}

// The grid of the song's first minute has the song's tempo and a line within
// 15 ms of nine beats in ten (those more than 2 s from either end).
void expect_tempo_and_nine_beats_in_ten(const Rendered& song) {
  BeatGrid grid = detect_beat_grid(song.samples, song.rate);
  EXPECT_TRUE(tempo_matches(grid.bpm, song.bpm, 0.01)) << "got " << grid.bpm << " BPM";
  std::size_t near = 0, counted = 0;
  for (double b : song.beats) {
    if (b < 2.0 * song.rate || b > static_cast<double>(song.samples.size()) - 2.0 * song.rate)
      continue;
    ++counted;
    near += std::fabs(nearest_line(grid.beats, b)) <= 0.015 * song.rate ? 1 : 0;
  }
  EXPECT_GE(10 * near, 9 * counted) << near << " of " << counted << " beats within 15 ms";
}

// The song the renderer writes with `options`, checked as above.
void expect_tempo_and_nine_beats_in_ten_of(const std::string& options, const std::string& renderer = "make_corpus.py") {
  SCOPED_TRACE(renderer + " " + options);
  Rendered song = render_song(options, renderer);
  ASSERT_FALSE(song.samples.empty());
  ASSERT_GT(song.beats.size(), 100u);
  expect_tempo_and_nine_beats_in_ten(song);
}

// The renderer's options for one song of `style`, `minutes` long.
std::string one_of(const std::string& style, double minutes, int seed) {
  std::ostringstream options;
  options << "--styles " << style << " --minutes " << minutes << " --seed " << seed;
  return options.str();
}

// Congas, a shaker and a bass strike many different sixteenths around a kick
// on every beat, with an intro of a few bars without the kick. The onsets
// come so thick that a grid a third off the tempo finds an onset near most
// of its lines, and the beats found in the intro sit off the kick's line:
// the first minute's grid must still have the song's tempo and sit on nine
// beats in ten within 15 ms.
TEST(RenderedMusic, AfroHouseGetsItsTempoAndItsBeats) {
  expect_tempo_and_nine_beats_in_ten_of(one_of("afro_house", 1.0, 16));
}

// A deep-house kick struck softly swells over its first 20 ms in lobes of
// its low wave, the loudest not the first: the grid sits where the kick
// starts (median within 3 ms of the true beats), not on a later lobe.
TEST(RenderedMusic, SoftDeepHouseKickGetsItsBeatWhereItStarts) {
  for (int seed : {1, 6}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Rendered song = render_song(one_of("deep_house", 1.0, seed));
    ASSERT_FALSE(song.samples.empty());
    BeatGrid grid = detect_beat_grid(song.samples, song.rate);
    std::vector<double> off;
    for (double b : song.beats) {
      if (b >= 2.0 * song.rate && b <= static_cast<double>(song.samples.size()) - 2.0 * song.rate)
        off.push_back(nearest_line(grid.beats, b));
    }
    ASSERT_GT(off.size(), 100u);
    std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(off.size() / 2), off.end());
    const double median_ms = off[off.size() / 2] / song.rate * 1000.0;
    EXPECT_LE(std::fabs(median_ms), 3.0) << "median offset " << median_ms << " ms";
  }
}

// Salsa played without a drum kit: the only low notes are the bass's
// tumbao (the and of 2, and 4) and the conga's open tones (4 and its and),
// which pass the kick test faintly, half of them off the beat. The conga's
// slaps on 2 and 4 and the bell and guiro accented on the beat mark it: the
// grid must sit on the beat, not half a beat off.
TEST(RenderedMusic, SalsaWithoutAKitGetsItsGridOnTheBeat) {
  for (int seed : {2, 16})
    expect_tempo_and_nine_beats_in_ten_of(one_of("salsa_tumbao", 1.0, seed));
}

// Techno whose bass notes a sixteenth after each kick strike the low band
// harder than the kick, with a quiet clap on 2 and 4: the bass's overtones
// fill the snare band on every beat, so the clap stands out only above
// 2 kHz, and there it marks the beat. The grid must sit on the kick, not a
// sixteenth after it.
TEST(RenderedMusic, TechnoWithItsBassLouderThanItsKickGetsItsGridOnTheKick) {
  expect_tempo_and_nine_beats_in_ten_of(one_of("techno", 1.0, 6));
}

// Tech house with a break of four bars in which only the bass and the
// chords on the off-beat play on: the beat search slides along them to the
// off-beat and back, and its count of beats comes out of the break one off.
// The track is steady, and its grid must be one straight line on the kick.
TEST(RenderedMusic, TechHouseWithABreakKeepsOneStraightGrid) {
  for (int seed : {20, 26})
    expect_tempo_and_nine_beats_in_ten_of(one_of("tech_house", 2.0, seed));
}

// Trance and tech house in which the beat search, following the strongest
// attacks, slides from the kick onto the bass between the kicks and holds it
// for many bars: the phase the drums vote for is counted from where the
// search held the kick, and the grid stays on the kick all through.
TEST(RenderedMusic, BeatSearchSlidingOntoTheBassLeavesTheGridOnTheKick) {
  for (const std::string& song : {one_of("trance", 1.0, 19), one_of("tech_house", 2.0, 18)})
    expect_tempo_and_nine_beats_in_ten_of(song);
}

// Techno whose bass, a sixteenth after each kick and louder than it, draws
// the beat search onto it for a few bars at a time, between stretches it
// holds: those beats are taken by where they lie against the stretch
// before, and the grid stays on the kick all through (the third song of
// the corpus rendered with seed 777).
TEST(RenderedMusic, BeatSearchWanderingBetweenKickAndBassLeavesTheGridOnTheKick) {
  expect_tempo_and_nine_beats_in_ten_of("--seed 777 --long 1 --only 2");
}

// Country whose strummed chords on every and, louder than the snare on 2
// and 4, fill both bands above the bass: only the kick on 1 and 3 marks the
// beat, alternating with the snare in the low band (the 24th song of the
// corpus rendered with seed 31337).
TEST(RenderedMusic, CountryWithItsBackbeatUnderTheChordsGetsItsGridOnTheBeat) {
  expect_tempo_and_nine_beats_in_ten_of("--seed 31337 --only 23");
}

// A rock song an accompaniment generator plays, two grooves taking turns
// every eight bars with a fill before each turn: the beat search sits on the
// beat in one groove and on the off-beat in the other, and slides over a few
// beats in each fill. Told apart against a line through each stretch's last
// beats, whose last few slide off towards the fill, the stretches came out
// shifted wrongly (173 of 295 beats within 15 ms). The trance song's search
// slides a quarter off through a break and back; shifted back, the break's
// last beat lands on the first after it, which must not be counted twice
// (400 of 447 beats where it was).
TEST(RenderedMusic, GroovesTakingTurnsWithFillsKeepOneGridOnTheBeat) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 14 --only 41", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--seed 777 --long 1 --only 3");
}

// A salsa and a polka whose search slides onto the off-beat over several
// beats at one end of a stretch: the slide tilts the stretch's own tempo more
// than 1 % from the track's, and taken for a stretch whose tempo moves, its
// line was carried from its last beats, mid-slide (284 of 374 and 123 of 247
// beats within 15 ms). Most of its beats lie on one line at the track's
// period, which is what keeping the track's tempo means.
TEST(RenderedMusic, StretchWithASlideAtOneEndKeepsTheTracksTempo) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 13 --only 77", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 14 --only 58", "make_groove_corpus.py");
}

// A cha-cha an accompaniment generator plays, without a kick drum: a conga
// and a tom on the ands of 2 and 4 alternate as a backbeat would, half a
// beat from where the bass, the snare on 1 and 3 and the guiro strike;
// the grid must stay on those (it sat half a beat off: 0 of 400 beats).
TEST(RenderedMusic, ChaChaWithoutAKickKeepsItsGridOnTheBeat) {
  expect_tempo_and_nine_beats_in_ten_of("--only 20", "make_groove_corpus.py");
}

// A salsa and a son an accompaniment generator plays, and two songs of a
// salsa band of congas, claves, a bell and a light kick: the congas, the
// bass and the piano lean on the ands and on the sixteenths before the beat
// and alternate there as a backbeat would, and no kick drum marks the beat
// (in the last song the low conga's tones pass the kick test at over half
// a kick's strength). The grid sat a quarter or half a beat off (0 of 569,
// 168, 457 and 434 beats within 15 ms). The bell, the agogo and the guiro
// accented on the beat strike harder above 2 kHz there than anywhere, with
// a body in the band below: the grid must sit on them.
TEST(RenderedMusic, LatinPercussionWithoutAKickDrumGetsItsGridOnTheBell) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 11 --only 17", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 17 --only 18", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--only 43");
  expect_tempo_and_nine_beats_in_ten_of("--seed 777 --only 16");
}

// A funk song whose bass, slapped on every off sixteenth, and hats on every
// sixteenth strike harder above 2 kHz a sixteenth from the beat than the
// soft kick on 1 and 3 and the snare on 2 and 4 strike on it: that is a
// backbeat, the kick alternating against the snare, and the grid stays on
// it rather than moving onto the loudest hits, as a bell would move it. The
// first minute, as the loader sends it first, showed it (0 of 94 beats
// within 15 ms).
TEST(RenderedMusic, FunkBackbeatUnderAnOffSixteenthBassKeepsItsGridOnTheKick) {
  Rendered song = render_song("--extra --only 34");
  ASSERT_GT(song.samples.size(), 60u * song.rate);
  song.samples.resize(60u * song.rate);
  expect_tempo_and_nine_beats_in_ten(song);
}

// A heavy-metal groove an accompaniment generator plays, its kick on the one
// and on the ands of 2, 3 and 4, its snare on 2 and 4: the kick fills the
// snare band on the ands as well, so that band alternates at the beat and at
// the half-beat alike, and the kick's own vote put the grid on the ands (0 of
// 339 beats within 15 ms). The snare strikes harder in the snare band and
// above 2 kHz than the kick's spill does: the grid must sit on it.
TEST(RenderedMusic, MetalKickOnTheAndsLeavesTheGridOnTheSnaresBeat) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 17 --only 12", "make_groove_corpus.py");
}

// Afro house whose kick on every beat is struck softly under a shaker and
// congas that accent the sixteenths: the accents alternate in the kick band
// and the snare band together, which the vote took for a backbeat, and the
// grid sat half a beat off (0 of 251 beats within 15 ms). Their phase holds
// hardly any kick; the kick's phase is the beat.
TEST(RenderedMusic, AfroHouseKickUnderAccentedPercussionKeepsTheGridOnTheKick) {
  expect_tempo_and_nine_beats_in_ten_of("--extra --seed 9292 --only 5");
}

// The same where the percussion's accents won a quarter of a beat from the
// kick (0 of 391 beats within 15 ms): a bass on the and, as loud as the soft
// kick, leaves the kick nothing by which it outweighs the low hits after it,
// but it is struck on every beat and the accents' phase holds little of it.
TEST(RenderedMusic, AfroHouseAccentsOnTheSixteenthsLeaveTheGridOnTheSoftKick) {
  expect_tempo_and_nine_beats_in_ten_of("--extra --seed 7171 --only 11");
}

// Funk whose slapped bass on every off sixteenth and guitar chords on the
// ands sound 5-13 dB over the kick and the snare on the beat: neither leaves
// a hit that votes, and the grid sat on the chords half a beat off (0 of 324
// beats within 15 ms). The plain levels still carry the kick on 1 and 3 and
// the snare on 2 and 4: the grid must sit on them.
TEST(RenderedMusic, FunkUnderABassOnEveryOffSixteenthFindsTheMaskedKickAndSnare) {
  expect_tempo_and_nine_beats_in_ten_of("--extra --seed 8383 --only 10");
}

// UK garage: the 2-step kick on 1, the and of 2 and the and of 3 strikes the
// ands twice a bar to the beat's once, and the snare on 2 and 4, under chords
// on the ands, is too soft to pass the hit test: the grid sat on the ands
// (0 of 295 beats within 15 ms). The snare band's plain level alternates on
// the beat, against the low band's, and is louder there: the grid must sit
// on the beat.
TEST(RenderedMusic, TwoStepKickOnTheAndsLeavesTheGridOnTheSoftSnaresBeat) {
  expect_tempo_and_nine_beats_in_ten_of("--extra --seed 9292 --only 42");
}

// A bossa nova as a second hand wrote it: the kick on 1, the and of 2, 3 and
// the and of 4, louder on the ands and struck there with the side stick and
// the chords, the hats on every eighth. The bands above the bass alternate
// with the kick on the ands, which won the vote as a backbeat would (0 of
// 135 and 131 beats within 15 ms); a backbeat alternates against the kick.
TEST(RenderedMusic, BossaNovaKicksLouderOnTheAndsLeaveTheGridOnTheBeat) {
  const std::string second_hand =
      std::string(" --style-file '") + TAVRIN_SOURCE_DIR + "/bench/corpus/second_hand_styles.py'";
  for (int seed : {1, 9})
    expect_tempo_and_nine_beats_in_ten_of(one_of("bossa_nova_b", 1.0, seed) + second_hand);
}

// A song people wrote, from the MIDI files openttd-openmsx packages, for
// make_song_corpus.py.
std::string written_song(const std::string& name) {
  return "'/usr/share/games/openttd/baseset/openmsx/" + name + ".mid'";
}

// A tune whose kit plays the kick on the one, a snare on 2 and 4 and another
// on every eighth, under a tambourine on the ands and the sixteenths after
// them: the tambourine rings above 2 kHz as a bell would, and the grid sat
// on it, half a beat off (0 of 301 beats within 15 ms).
TEST(RenderedMusic, TambourineOnTheAndsOverAKitsBackbeatLeavesTheGridOnTheBeat) {
  expect_tempo_and_nine_beats_in_ten_of(written_song("modern_motion"), "make_song_corpus.py");
}

// Two swing tunes whose strongest attacks are on the swung ands, two thirds
// of a beat after the beat: a slap bass pushed onto the and of two and three,
// an agogo on every and. The grid followed them, a third of a beat before
// every beat (0 of 160 and 0 of 288 beats within 15 ms).
TEST(RenderedMusic, SwingTunesPushedOntoTheSwungAndsGetTheirGridOnTheBeat) {
  for (const char* name : {"slow_neasy_redfarn", "moo_redfarn"})
    expect_tempo_and_nine_beats_in_ten_of(written_song(name), "make_song_corpus.py");
}

// Rhumbas an accompaniment generator plays, without a kick drum: claves,
// bongos and congas strike the ands, louder on some than on others, and
// alternate there in every band as a backbeat would; the bass and the
// piano strike the beat. The grid sat half a beat off (0 of 220 and 256
// beats within 15 ms): a backbeat's kick alternates against its snare, and
// the bass notes on the beat mark it.
TEST(RenderedMusic, RhumbaWithoutAKickDrumGetsItsGridOnTheBass) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 12 --only 24", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 17 --only 54", "make_groove_corpus.py");
}

// A blues, a trance and a waltz an accompaniment generator plays, whose
// strongest rise on each beat is a walking bass, a piano's body or a bass on
// every sixteenth over the kick, 10 to 20 ms after the hat struck with it:
// placed on that rise, the grid sat 15 to 18 ms late (0 of 208, 101 of 459
// and 0 of 282 beats within 15 ms). The hat's attack above 2 kHz is where
// the beat starts.
TEST(RenderedMusic, SoftAttacksOverAHatPutTheGridOnTheHat) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 14 --only 10", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 12 --only 2", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 12 --only 89", "make_groove_corpus.py");
}

// A polka without a kick, whose beat search holds the tuba's swell 80 ms
// after each beat's attack for whole stretches and comes back, and a
// reggae steppers song whose search wanders between parts for a few bars
// at a time: the tempo never moves, but the stretches held off the beat
// made the track look as if it did, and its beats were placed one by one
// (128 of 252 and 189 of 257 beats within 15 ms). Half the beats of every
// quarter of the track lie on one line: the grid is that line.
TEST(RenderedMusic, SearchHoldingAnotherPartForStretchesLeavesOneStraightGrid) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 12 --only 28", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--seed 31337 --only 35");
}

// A rock song whose two grooves take turns every eight bars: in some
// stretches the search holds the off-beat, sliding over a few beats at each
// turn, and in the last quarter of the track fewer than half the beats lie on
// the line the others share (134 of 227 beats within 15 ms). The tempo never
// moves: the grid is that line.
TEST(RenderedMusic, SearchHoldingTheOffBeatInOneGrooveLeavesOneStraightGrid) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 13 --only 71", "make_groove_corpus.py");
}

// A polka, a funk song and a waltz whose beat search wanders all through the
// track, sliding onto the tuba's swell, a pickup or the chords for some bars
// and back, so that no line holds its beats in every quarter of the track
// (53 of 244, 104 of 256 and 320 of 540 beats within 15 ms). The tempo never
// moves: a straight grid strikes attacks in every quarter nearly as strong
// as the search's, and the beats are chosen along it.
TEST(RenderedMusic, BeatSearchWanderingAllThroughASteadyTrackLeavesOneStraightGrid) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 15 --only 28", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 16 --only 74", "make_groove_corpus.py");
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 11 --only 89", "make_groove_corpus.py");
}

// A house song and a rock song whose tempo rises evenly by half a per cent
// from the first bar to the last, as a band without a click drifts. The
// beats crossed the line most of them lie near often enough for two in five
// of each quarter to hold it, and the grid was that line (99 of 207 and 106
// of 247 beats within 15 ms); a curve holds nearly all of them, and the
// beats follow it.
TEST(RenderedMusic, TempoThatDriftsEvenlyGetsBeatsThatFollowIt) {
  expect_tempo_and_nine_beats_in_ten_of("--seed 55 --songs 27 --long 0 --drift 0.5 --only 0");
  expect_tempo_and_nine_beats_in_ten_of("--seed 55 --songs 27 --long 0 --drift 0.5 --only 14");
}

// A blues whose beat search sits on the piano's and the bass's swell,
// 40-55 ms after the hat, on a third of its beats: the line through all the
// beats came out 15 ms late, and the beats near it were taken from there
// (84 of 260 beats within 15 ms). The line runs through the phase most
// beats share.
TEST(RenderedMusic, BeatsHeldOnALateSwellPullNoLineOffTheRest) {
  expect_tempo_and_nine_beats_in_ten_of("--songs 90 --seed 12 --only 40", "make_groove_corpus.py");
}

}  // namespace
}  // namespace beatgrid
