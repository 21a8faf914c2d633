// The grid over a whole track: band levels collected while the track is
// decoded, attack positions at block resolution, beats by dynamic programming
// at the period of a first grid, the phase within the beat chosen by the
// kick and the backbeat, and one straight grid for a steady track or beats
// that follow a tempo that moves.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <numeric>

#include "beatgrid/beatgrid.h"
#include "beatgrid/detail.h"

namespace beatgrid {
namespace detail {
namespace {

constexpr std::size_t B = TrackEnvelope::BLOCK_FRAMES;
// Split windows of the attack functions, in blocks: short above the bass so
// that an attack is placed to a block, longer in the low band so that the
// ripple of a 50 Hz wave inside a short window does not read as attacks.
constexpr std::size_t UPPER_WINDOW_BLOCKS = 4;
constexpr std::size_t LOW_WINDOW_BLOCKS = 8;
// The low band's low-pass (second order, Q 1/sqrt(2)) delays what passes it
// by sqrt(2) / (2 pi f) at the bottom of its band: a kick's rise comes out of
// it this much after the kick starts.
constexpr double LOW_CUTOFF_HZ = 120.0;
constexpr double LOW_DELAY_S = std::numbers::sqrt2 / (2.0 * std::numbers::pi * LOW_CUTOFF_HZ);
// Blocks per step of the beat search: 256 frames, under 6 ms.
constexpr std::size_t SEARCH_BLOCKS = 4;
// How far a beat may move when it is placed on its attack: the reach of the
// search's own attack placement (a step and a half).
constexpr double PLACE_RADIUS_BLOCKS = 1.5 * SEARCH_BLOCKS;
// Where a beat's sound starts (see rise_start): how far back from the
// attack's edge it may lie, the rise it needs (in level, 6 dB) and the share
// of the rise that counts as sound.
constexpr std::ptrdiff_t ONSET_REACH_BLOCKS = 4;
constexpr double ONSET_MIN_RISE = 4.0;
constexpr double ONSET_SHARE = 0.01;
// The low band's level per block swings with its wave, at twice the wave's
// frequency, and a deep kick that swells over its first cycles shows as
// lobes with dips between them: the walk back from the loudest lobe stops at
// the dip before it, up to 20 ms after the kick has started. Held at its
// peak over half a period of the lowest fundamental a kick has, the level
// follows the kick's envelope instead: where it stays within a quarter of
// its top (6 dB) at that dip, the walk goes on along it, as far back as such
// a kick takes to swell (see back_over_lobes).
constexpr double KICK_LOWEST_HZ = 30.0;
constexpr double SWELL_SHARE = 0.25;
constexpr double SWELL_REACH_S = 0.025;
// A level that grows by this much more from the block after the start's to
// the next is still ramping up.
constexpr double ONSET_RAMP_GROWTH = 1.5;
// The low band's loudest block against the upper band's for the low band to
// place the start (mean squares of the same sound: a tenth is 10 dB down).
constexpr double ONSET_LOW_SHARE = 0.1;
// How much more a low-band attack counts than one above the bass when the
// beats are searched: kicks carry the beat, hats and chords often sit between.
constexpr double LOW_WEIGHT = 2.0;
// The kick test: level over its body against the level just before it and
// where it has died away (a bass note is still sounding there). The tail is
// looked at twice, each half of the score: where a kick has died away, and
// within the quarter beat that follows. The later look alone takes a kick
// for a held note when a bass in sixteenths strikes its next note a quarter
// beat on; the quarter-beat look alone cannot tell a pickup kick struck a
// sixteenth before the beat from the kick on it, which the later look
// marks down because the beat's kick sounds in its tail.
constexpr double KICK_BODY_S = 0.03;
constexpr double KICK_TAIL_FROM_S = 0.08;
constexpr double KICK_TAIL_TO_S = 0.14;
constexpr double TAIL_FROM_QUARTERS = 0.55;
constexpr double TAIL_TO_QUARTERS = 0.9;
// Positions over which the snare's alternation is measured: four bars of
// four beats.
constexpr std::size_t BACKBEAT_STRETCH = 16;
// A backbeat votes as fully as the kick once its alternation reaches this
// share of the snare band's mean hit strength: notes struck on every
// position (bass, hats, chords) fill that band too and leave even a clear
// backbeat's alternation well under its mean. A weaker alternation votes in
// proportion, so that the ripple of parts that do not alternate decides
// nothing.
constexpr double FULL_BACKBEAT_SHARE = 0.5;
// Nor does a faint alternation outvote a strong kick: the backbeat votes in
// full only once its alternation also reaches this share of the strongest
// kick struck.
constexpr double BACKBEAT_KICK_SHARE = 0.2;
// How much more clearly the band above 2 kHz must show the backbeat than the
// snare band to vote in its place (see choose_beats).
constexpr double CRACK_LEAD = 2.0;
// How much more clearly the kick's own alternation (1 and 3 against 2 and
// 4) must show the beat than either band above the bass to vote in their
// place (see choose_beats).
constexpr double BOOM_LEAD = 10.0;
// Kick strengths are in units of the low band's overall level. A kick drum
// stands out of that by most of it; a track without one still has low hits
// that pass the kick test faintly (a bass note plucked, a conga's open tone).
// So the kicks vote in full only once the strongest struck reaches this
// strength, and in proportion below it, where a clear backbeat (a conga's
// slaps on 2 and 4, a bell accented on the beat) outvotes them.
constexpr double FULL_KICK_STRENGTH = 0.8;
// Latin percussion without a kick drum marks the beat with a bell, a guiro
// or a conga's slap accented on it, over congas, bass and piano that lean on
// the ands and the sixteenths before the beat (see choose_beats). That holds
// where no kick outweighs the low hits after it by a full kick's strength,
// and where one phase's hits above 2 kHz are BELL_LEAD times the chosen
// phase's, at least BELL_STRENGTH of the band's level and BELL_OVER_KICK
// times the strongest kick's strength (a low conga's tones pass the kick
// test at up to 0.63, a soft bass drum alone on the beat under a band's
// strums on the ands at 0.45-0.58 with those strums at 0.37-0.60), and sound
// in the snare band too, by BELL_BODY of their strength: a hat alone, open
// on the and, rings above 2 kHz only.
constexpr double BELL_LEAD = 1.5;
constexpr double BELL_STRENGTH = 0.3;
constexpr double BELL_OVER_KICK = 2.0;
constexpr double BELL_BODY = 0.3;
// A drum kit's snare that alternates at BELL_KIT_BACKBEAT of the clearest
// backbeat or more on the chosen phase, BELL_LEAD times as clearly as half a
// beat on, where the bell is, with more of a kick than there: that is the
// kit's beat, and a tambourine or cowbell on the ands plays between its
// beats.
constexpr double BELL_KIT_BACKBEAT = 0.8;
// See off_the_swung_eighth.
constexpr double SWUNG_SHARE = 0.75;
constexpr double SWUNG_LEAD = 2.0;
// A part that strikes every band alike on the ands, louder on some than on
// others (the claves, bongos and congas of a rhumba), alternates as a
// backbeat would, but in every band at once: a backbeat's kick alternates
// against its snare. Without a kick drum (none outweighs the low hits after
// it by NO_KICK_STRENGTH), where the kick test's faint hits lean to the
// half-beat by less than KICK_LEAN and the low band strikes the search's
// beats LOW_LEAD times as hard as the half-beat (the bass notes and the
// piano's chords on the beat), the search's beats stand.
constexpr double NO_KICK_STRENGTH = 0.5 * FULL_KICK_STRENGTH;
constexpr double KICK_LEAN = 2.0;
constexpr double LOW_LEAD = 1.3;
// Where the snare band alternates at the beat and at the half-beat alike,
// both above this vote, a kick struck on the ands as hard as on the one
// (a heavy-metal groove's) fills the snare band there too: the backbeat is
// the phase whose hits in the snare band and above 2 kHz are SNARE_LEAD
// times as hard, the snare's own.
constexpr double BOTH_BACKBEATS = 0.6;
constexpr double SNARE_LEAD = 1.2;
// A kick drum struck on every beat, softly, under a shaker and congas that
// accent the sixteenths: their accents alternate in the kick band and the
// snare band together (correlation above PERCUSSION_AGREEMENT), which is no
// backbeat, and the phase they win holds under PERCUSSION_KICK_SHARE of the
// kick that another phase holds at KICK_DRUM_STRENGTH or more. The kick's
// phase is the beat.
constexpr double PERCUSSION_AGREEMENT = 0.9;
constexpr double PERCUSSION_KICK_SHARE = 0.2;
constexpr double KICK_DRUM_STRENGTH = 0.5 * FULL_KICK_STRENGTH;
// Where the phase the percussion wins lies a quarter of a beat from the
// kick's (its accents on the sixteenths between the beats), the kicks count
// as struck rather than by how much they outweigh the low hits after them: a
// bass on the and, as loud as the soft kick, leaves that nothing. The kick's
// phase is the beat where its kicks are struck at SOFT_KICK_STRENGTH or more
// and the percussion's phase holds under QUARTER_KICK_SHARE of that.
constexpr double SOFT_KICK_STRENGTH = 0.25 * FULL_KICK_STRENGTH;
constexpr double QUARTER_KICK_SHARE = 0.5;
// Where no phase's kick and backbeat together reach this vote, the drums'
// hits are masked: a bass struck on every sixteenth around the beat and
// chords ringing over the ands leave the kick and the snare no rise of their
// own (see second_look).
constexpr double FAINT_VOTE = 0.25;
// A backbeat heard in the plain levels where the snare's hits are too soft
// to pass the hit test under chords (a 2-step groove, whose kick strikes the
// ands twice a bar to the beat's once): half a beat from the chosen phase
// the snare band's level alternates LEVEL_BACKBEAT_LEAD times as much as at
// the chosen phase and against the low band's (a correlation of at most
// BACKBEAT_AGAINST_KICK), the low band's alternates more there too, the
// snare band is louder there on the mean, and a kick outweighs the low hits
// after it there by at least LEVEL_KICK_SHARE of the chosen phase's.
constexpr double LEVEL_BACKBEAT_LEAD = 1.5;
constexpr double LEVEL_KICK_SHARE = 0.5;
// A kick on 1 and 3 against a snare on 2 and 4: the correlation of their
// alternations over stretches is at most this. Measured at the chosen phase
// where the bell rule would move the grid: -0.82 to -0.99 for a funk
// song's backbeat under a bass slapped on every off sixteenth, -0.77 and
// above where the bell was right.
constexpr double BACKBEAT_AGAINST_KICK = -0.8;
// The stretches of the beat search's beats that keep one phase (see
// quarter_shifts): a beat is cut off from the one before where it comes this
// share of a period early or late (the search sliding onto another part; a
// tempo that moves changes its period by a few hundredths), and a stretch
// counts once it holds this many beats.
constexpr double STRETCH_DEVIATION = 0.08;
constexpr std::size_t LONG_STRETCH_BEATS = 16;
// How near a whole quarter of a period a stretch must lie against the one
// before to count as shifted by it, in quarters; a single beat between
// stretches, twice as near.
constexpr double QUARTER_TOLERANCE = 0.2;
// A stretch's tempo counts as its own where it differs from the track's by
// more than this share; and the pairs of beats its slopes are taken from lie
// at most this many beats apart.
constexpr double TEMPO_CHANGE = 0.01;
constexpr std::size_t PAIR_REACH_BEATS = 32;
constexpr double BEAT_QUARTER_TOLERANCE = 0.1;
// Lag slack of the period check, in search steps (under 12 ms), and the
// shortest period it considers (about 340 BPM).
constexpr std::ptrdiff_t COMB_SLACK_STEPS = 2;
constexpr double MIN_PERIOD_STEPS = 30.0;
// The beats of a steady track scatter about one straight line; where the
// tempo moves, the running median of the scatter leaves the line by more than
// this over much of the track. A break of a few bars, where the search
// follows whatever still sounds, stays under the share.
constexpr double STEADY_TOLERANCE_S = 0.02;
// How far from the first line through the beats a beat may lie and still
// count for the line of a steady track (see refit_on_line).
constexpr double STEADY_FIT_S = 0.015;
constexpr double SWAY_FIT_SPREADS = 3.0;
constexpr std::size_t RUNNING_RADIUS_BEATS = 16;
constexpr double MOVING_SHARE = 0.2;
// Where two grooves take turns every few bars and the search holds another
// part in one of them, sliding over a few beats at each turn, fewer than
// half the beats of a quarter of the track may lie on the line the others
// hold: two in five still tell a held line from a tempo that moves.
constexpr double HELD_SHARE = 0.4;
constexpr std::ptrdiff_t LOCAL_FIT_RADIUS_BEATS = 4;
// The straight grid tried where the search's beats hold no line (see
// straight_grid): periods within this share of the search's, attacks held
// over this many steps either side for the coarse pass, and the share of
// the search's attack strength it must strike in each quarter of the track.
// In the tracks measured, a grid that leaves the beat for part of the track
// (a tempo that steps) strikes there an eighth to under half of the
// search's strength, whatever sounds between the beats; one on the beat all
// through, three fifths and more.
constexpr double STRAIGHT_RANGE = 0.04;
constexpr std::size_t STRAIGHT_COARSE_STEPS = 4;
constexpr double STRAIGHT_SHARE = 0.5;
// A tempo that drifts (see drift_curve): rounds of the curve's fit, the
// share of the beats it must hold, and how many more than the line. In the
// tracks measured, one drifting evenly by half a per cent to two per cent
// had 0.89-0.98 of its search's beats near the curve and 0.13-0.69 near the
// line; steady tracks whose search wanders 0.74 at most near the curve.
constexpr int DRIFT_FIT_ROUNDS = 6;
constexpr double DRIFT_SHARE = 0.8;
constexpr double DRIFT_LEAD = 0.2;
// How much more (or less) a beat with a strong (or faint) attack counts in the
// line than the median beat (see attack_weights).
constexpr double ATTACK_WEIGHT_RANGE = 4.0;
// Bar lines fall every four beats from a grid's first beat.
constexpr double BEATS_PER_BAR = 4.0;
// Beats used for the tempo at the start of a track whose tempo moves.
constexpr std::size_t START_TEMPO_BEATS = 32;

void design(float b0, float b1, float b2, float a0, float a1, float a2, float* out) {
  out[0] = b0 / a0;
  out[1] = b1 / a0;
  out[2] = b2 / a0;
  out[3] = a1 / a0;
  out[4] = a2 / a0;
}

std::vector<float> split_rise(std::span<const float> energy, std::size_t window) {
  const std::size_t n = energy.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    prefix[i + 1] = prefix[i] + (std::isfinite(energy[i]) ? energy[i] : 0.0f);
  std::vector<float> rise(n, 0.0f);
  const auto w = static_cast<double>(window);
  for (std::size_t b = window; b + window <= n; ++b) {
    double before = std::sqrt(std::max(prefix[b] - prefix[b - window], 0.0) / w);
    double after = std::sqrt(std::max(prefix[b + window] - prefix[b], 0.0) / w);
    rise[b] = static_cast<float>(std::max(after - before, 0.0));
  }
  double sum = 0.0;
  std::size_t count = 0;
  for (float r : rise) {
    if (r > 0.0f) {
      sum += r;
      ++count;
    }
  }
  if (count > 0 && sum > 0.0) {
    const auto scale = static_cast<float>(static_cast<double>(count) / sum);
    for (float& r : rise)
      r *= scale;
  }
  return rise;
}

double low_at(const AttackFunctions& a, double position) {
  const auto centre = static_cast<std::ptrdiff_t>(std::lround(position / static_cast<double>(B)));
  const auto radius = static_cast<std::ptrdiff_t>(LOW_WINDOW_BLOCKS / 2);
  float best = 0.0f;
  for (std::ptrdiff_t b = centre - radius; b <= centre + radius; ++b) {
    if (b >= 0 && b < static_cast<std::ptrdiff_t>(a.low.size()))
      best = std::max(best, a.low[static_cast<std::size_t>(b)]);
  }
  return best;
}

// Level over blocks [from, to) of a band given by the running sum of its
// block energies, as an amplitude.
double band_level(const std::vector<double>& prefix, std::ptrdiff_t from, std::ptrdiff_t to) {
  const auto n = static_cast<std::ptrdiff_t>(prefix.size()) - 1;
  from = std::clamp<std::ptrdiff_t>(from, 0, n);
  to = std::clamp<std::ptrdiff_t>(to, 0, n);
  if (to <= from)
    return 0.0;
  return std::sqrt(std::max(prefix[static_cast<std::size_t>(to)] - prefix[static_cast<std::size_t>(from)], 0.0) /
                   static_cast<double>(to - from));
}

// A short hit in a band at a position: loud over its body, quieter before
// it and gone soon after, relative to the band's typical level.
double hit_at(const AttackFunctions& a,
              const std::vector<double>& prefix,
              double scale,
              double position,
              double period) {
  const double blocks_per_s = a.sample_rate / static_cast<double>(B);
  const auto b = static_cast<std::ptrdiff_t>(std::lround(position / static_cast<double>(B)));
  auto blocks = [&](double s) { return static_cast<std::ptrdiff_t>(std::lround(s * blocks_per_s)); };
  const double quarter_s = 0.25 * period / a.sample_rate;
  double body = band_level(prefix, b, b + blocks(KICK_BODY_S));
  double before = band_level(prefix, b - blocks(KICK_BODY_S), b);
  double tail = band_level(prefix, b + blocks(KICK_TAIL_FROM_S), b + blocks(KICK_TAIL_TO_S));
  double quarter_tail = band_level(prefix, b + blocks(std::min(KICK_TAIL_FROM_S, TAIL_FROM_QUARTERS * quarter_s)),
                                   b + blocks(std::min(KICK_TAIL_TO_S, TAIL_TO_QUARTERS * quarter_s)));
  return 0.5 * (std::max(body - std::max(tail, before), 0.0) + std::max(body - std::max(quarter_tail, before), 0.0)) /
         scale;
}

// The level of a band over a kick's body from a position, relative to the
// band's typical level.
double body_level(const AttackFunctions& a, const std::vector<double>& prefix, double scale, double position) {
  const auto b = static_cast<std::ptrdiff_t>(std::lround(position / static_cast<double>(B)));
  const auto body = static_cast<std::ptrdiff_t>(std::lround(KICK_BODY_S * a.sample_rate / static_cast<double>(B)));
  return band_level(prefix, b, b + body) / scale;
}

// A drum hit above the bass (a snare or clap on the backbeat, which marks
// the beat as surely as the kick) in the snare band (400 Hz to 2 kHz). Open
// hats and chords ring on and score little.
double snare_at(const AttackFunctions& a, double position, double period) {
  return hit_at(a, a.mid_prefix, a.mid_scale, position, period);
}

// The same above 2 kHz, where a clap's crack stands out of a bass that fills
// the snare band with its overtones.
double crack_at(const AttackFunctions& a, double position, double period) {
  return hit_at(a, a.high_prefix, a.high_scale, position, period);
}

// A kick: the low band is loud just after it and has died away a little
// later. A bass note rises as sharply but holds its level.
double kick_at(const AttackFunctions& a, double position, double period) {
  return hit_at(a, a.low_prefix, a.low_scale, position, period);
}

// How alike two parts alternate from one position to the next, stretch by
// stretch (see BACKBEAT_STRETCH): the correlation of their signed sums, +1
// where they are loud on the same positions, -1 where one is loud where the
// other is quiet (a kick on 1 and 3 against a snare on 2 and 4).
double alternation_agreement(const std::vector<double>& x, const std::vector<double>& y) {
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (std::size_t from = 0; from + BACKBEAT_STRETCH <= std::min(x.size(), y.size()); from += BACKBEAT_STRETCH) {
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < BACKBEAT_STRETCH; ++i) {
      sx += (i % 2 == 0 ? 1.0 : -1.0) * x[from + i];
      sy += (i % 2 == 0 ? 1.0 : -1.0) * y[from + i];
    }
    xy += sx * sy;
    xx += sx * sx;
    yy += sy * sy;
  }
  return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
}

double median(std::vector<double> v) {
  if (v.empty())
    return 0.0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Beats found by the search, numbered: k counts beat periods from the first;
// w is how surely each one's attack places it (see attack_weights).
struct Numbered {
  std::vector<double> k, t, w;
};

// The function the beat search follows, one value per search step: the
// strongest attack in the step, low-band attacks counting more, in units of
// its standard deviation. Empty when nothing moves.
std::vector<double> search_function(const AttackFunctions& a) {
  const std::size_t n = std::min(a.upper.size(), a.low.size()) / SEARCH_BLOCKS;
  std::vector<double> c(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double best = 0.0;
    for (std::size_t b = j * SEARCH_BLOCKS; b < (j + 1) * SEARCH_BLOCKS; ++b)
      best = std::max(best, static_cast<double>(a.upper[b]) + LOW_WEIGHT * a.low[b]);
    c[j] = best;
  }
  double mean = n > 0 ? std::accumulate(c.begin(), c.end(), 0.0) / static_cast<double>(n) : 0.0;
  double var = 0.0;
  for (double v : c)
    var += (v - mean) * (v - mean);
  const double sd = n > 0 ? std::sqrt(var / static_cast<double>(n)) : 0.0;
  if (!(sd > 0.0))
    return {};
  for (double& v : c)
    v /= sd;
  return c;
}

// How well the search function repeats at a period (in search steps): the
// mean of its autocorrelation at the period's multiples up to `span` steps,
// each taken at its best lag within a step or two (the tempo may sway).
double comb(const std::vector<double>& c, double mean, double period, double span) {
  double sum = 0.0;
  int lags = 0;
  for (double lag = period; lag <= span + 0.5; lag += period) {
    const auto centre = static_cast<std::ptrdiff_t>(std::lround(lag));
    double best = -1e300;
    for (std::ptrdiff_t l = centre - COMB_SLACK_STEPS; l <= centre + COMB_SLACK_STEPS; ++l) {
      if (l <= 0 || static_cast<std::size_t>(l) >= c.size())
        continue;
      double acc = 0.0;
      const std::size_t m = c.size() - static_cast<std::size_t>(l);
      for (std::size_t j = 0; j < m; ++j)
        acc += (c[j] - mean) * (c[j + static_cast<std::size_t>(l)] - mean);
      best = std::max(best, acc / static_cast<double>(m));
    }
    if (best > -1e300) {
      sum += best;
      ++lags;
    }
  }
  return lags > 0 ? sum / lags : 0.0;
}

// The period (frames) the search should use. A fast groove whose eighths
// are all struck (a kick on the beat, a snare or hat between) can give a
// first grid every three eighths, a beat and a half; the beat itself then
// repeats better: its multiples land kick on kick and snare on snare, where
// every other multiple of the longer period lands kick on snare.
double settle_period(const std::vector<double>& c, double period, uint32_t rate) {
  const double step = static_cast<double>(SEARCH_BLOCKS * B);
  const double p = period / step;
  const double shorter = p * 2.0 / 3.0;
  if (c.empty() || !(shorter >= MIN_PERIOD_STEPS) || 4.0 * p >= static_cast<double>(c.size()))
    return period;
  // A beat is never faster than the top of the range a tempo is reported
  // in: two thirds of a slow shuffle's half beat, as the range gives it, is
  // its triplet, which repeats better than the half beat but is no beat.
  const double shorter_bpm = static_cast<double>(rate) * 60.0 / (period * 2.0 / 3.0);
  if (fold_bpm(shorter_bpm) != shorter_bpm)
    return period;
  const double mean = std::accumulate(c.begin(), c.end(), 0.0) / static_cast<double>(c.size());
  const double span = 4.0 * p;
  return comb(c, mean, shorter, span) > comb(c, mean, p, span) ? period * 2.0 / 3.0 : period;
}

// How surely each beat's attack places it, for the line through them: a kick
// or snare that stands out is placed within a block or two, a faint attack
// (a hat where the kick is silent, a chord that swells) by whatever the walk
// back finds. Each beat counts by the strength of its attack (the attack
// function's peak within two blocks) against the median beat's, within a
// factor of ATTACK_WEIGHT_RANGE either way.
std::vector<double> attack_weights(const AttackFunctions& a, const std::vector<double>& beats) {
  const auto n = static_cast<std::ptrdiff_t>(std::min(a.upper.size(), a.low_placed.size()));
  std::vector<double> w;
  for (double t : beats) {
    const auto c = static_cast<std::ptrdiff_t>(std::lround(t / static_cast<double>(B)));
    double top = 0.0;
    for (std::ptrdiff_t b = std::max<std::ptrdiff_t>(c - 2, 0); b <= std::min(c + 2, n - 1); ++b)
      top = std::max(
          top, static_cast<double>(a.upper[static_cast<std::size_t>(b)]) + a.low_placed[static_cast<std::size_t>(b)]);
    w.push_back(top);
  }
  const double mid = median(w);
  for (double& x : w)
    x = mid > 0.0 ? std::clamp(x / mid, 1.0 / ATTACK_WEIGHT_RANGE, ATTACK_WEIGHT_RANGE) : 1.0;
  return w;
}

// Where most of `v` lies: the median of the values within `width` of the
// one that has the most others within `width`. Beats sliding in or out at a
// stretch's ends, a few bars long, move a median; they do not move this.
double densest(std::vector<double> v, double width) {
  std::sort(v.begin(), v.end());
  std::size_t best_from = 0, best_to = 0;
  for (std::size_t i = 0, lo = 0, hi = 0; i < v.size(); ++i) {
    while (v[lo] < v[i] - width)
      ++lo;
    while (hi < v.size() && v[hi] <= v[i] + width)
      ++hi;
    if (hi - lo > best_to - best_from) {
      best_from = lo;
      best_to = hi;
    }
  }
  return median(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(best_from),
                                    v.begin() + static_cast<std::ptrdiff_t>(best_to)));
}

// Where the drums stop for a break, the beat search may slide over a few
// beats onto a part between the beats (a bass or chord on the off-beat) and
// hold it for the rest of the track, or slide back; where two grooves take
// turns, it may sit on the beat in one and between the beats in the other.
// Its beats then fall in stretches that each keep one phase. Each beat gets
// the shift of its stretch against the first long stretch, in quarters of
// the period (0 to 3): the stretches are cut where a beat comes further
// than STRETCH_DEVIATION of a period from a whole number of periods after
// the one before, and a long one's shift is where most of its beats lie
// against the line of the long one before it. A beat after a long stretch
// and outside any is shifted by where it lies on that one's line (beats
// before the first long stretch are taken as they are).
std::vector<std::size_t> quarter_shifts(const std::vector<double>& on, double period) {
  const std::size_t n = on.size();
  std::vector<std::size_t> shift(n, 0);
  struct Stretch {
    std::size_t from = 0, to = 0;  // beats [from, to)
    Line line;                     // position against the beat count within it
    bool keeps_tempo = false;      // at the track's tempo
    std::vector<double> k;         // its beats counted from its first
  };
  std::vector<Stretch> stretches;
  std::size_t from = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    bool cut = i == n;
    if (!cut) {
      const double periods = (on[i] - on[i - 1]) / period;
      cut = std::fabs(periods - std::max(1.0, std::round(periods))) > STRETCH_DEVIATION;
    }
    if (!cut)
      continue;
    if (i - from >= LONG_STRETCH_BEATS)
      stretches.push_back({from, i, {}, false, {}});
    from = i;
  }
  if (stretches.size() < 2)
    return shift;
  // Each long stretch's beats counted from its first, and the slopes
  // between them within PAIR_REACH_BEATS.
  for (Stretch& st : stretches) {
    st.k.push_back(0.0);
    for (std::size_t j = st.from + 1; j < st.to; ++j)
      st.k.push_back(st.k.back() + std::max(1.0, std::round((on[j] - on[j - 1]) / period)));
  }
  auto pair_slopes = [&](const Stretch& st, std::size_t first) {
    const std::vector<double>& k = st.k;
    std::vector<double> slopes;
    for (std::size_t i = first; i < k.size(); ++i)
      for (std::size_t j = i + 1; j < k.size() && j <= i + PAIR_REACH_BEATS; ++j)
        slopes.push_back((on[st.from + j] - on[st.from + i]) / (k[j] - k[i]));
    return slopes;
  };
  // The track's period from the slopes within all long stretches: the
  // search's beats wander by a few milliseconds from one bar to the next,
  // and those sliding off towards a fill at a stretch's end tilt any line
  // through a stretch alone; carried over the fill and on over the next
  // stretch, the tilt adds up to most of a quarter.
  std::vector<double> all_slopes;
  for (const Stretch& st : stretches) {
    std::vector<double> s = pair_slopes(st, 0);
    all_slopes.insert(all_slopes.end(), s.begin(), s.end());
  }
  const double track_period = median(std::move(all_slopes));
  // Each stretch's line. It keeps the track's tempo where its own, through
  // its last beats, is within TEMPO_CHANGE of it, or where most of its beats
  // lie on one line at the track's period (a slide at one end tilts its
  // own); its line is then that one, through the phase most of its beats
  // share, which beats sliding in or out at its ends do not move. Where its
  // tempo stepped or moves, the line runs through its last beats at their
  // own.
  for (Stretch& st : stretches) {
    const std::vector<double>& k = st.k;
    const std::size_t last = k.size() - LONG_STRETCH_BEATS;
    const double own = median(pair_slopes(st, last));
    std::vector<double> at_track;
    for (std::size_t j = 0; j < k.size(); ++j)
      at_track.push_back(on[st.from + j] - track_period * k[j]);
    const double width = 0.25 * BEAT_QUARTER_TOLERANCE * track_period;
    const double phase = densest(at_track, width);
    const auto on_line =
        std::count_if(at_track.begin(), at_track.end(), [&](double x) { return std::fabs(x - phase) <= width; });
    st.keeps_tempo = std::fabs(own - track_period) <= TEMPO_CHANGE * track_period ||
                     2 * static_cast<std::size_t>(on_line) >= k.size();
    if (st.keeps_tempo) {
      st.line = {phase, track_period};
      continue;
    }
    std::vector<double> intercepts;
    for (std::size_t j = last; j < k.size(); ++j)
      intercepts.push_back(on[st.from + j] - own * k[j]);
    st.line = {densest(std::move(intercepts), 0.25 * BEAT_QUARTER_TOLERANCE * own), own};
  }
  std::erase_if(stretches,
                [&](const Stretch& st) { return !(st.line.slope > 0.5 * period && st.line.slope < 2.0 * period); });
  if (stretches.size() < 2)
    return shift;
  // Where a beat lies against a stretch's line, in quarters of a period
  // (0 to 4).
  auto quarters_on = [&](const Stretch& st, std::size_t i) {
    const double beats = (on[i] - st.line.intercept) / st.line.slope;
    return 4.0 * (beats - std::floor(beats));
  };
  auto near_quarter = [](double x, double tolerance) { return std::fabs(x - std::round(x)) <= tolerance; };
  auto as_shift = [](double x) { return static_cast<std::size_t>((std::lround(x) % 4 + 4) % 4); };
  std::size_t q = 0, next = 0;
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    if (s > 0) {
      const Stretch& before = stretches[s - 1];
      const std::size_t q_before = q;
      // Where most of its beats lie (of its first only where the tempo
      // moves, so that the line before is not carried far), so that beats
      // still sliding in do not decide it; a shift counts only where that is
      // near a whole quarter.
      const Stretch& st = stretches[s];
      const std::size_t to = before.keeps_tempo && st.keeps_tempo ? st.to : st.from + LONG_STRETCH_BEATS;
      std::vector<double> quarters;
      for (std::size_t i = st.from; i < to; ++i)
        quarters.push_back(quarters_on(before, i));
      // Quarters near 4 are quarters near 0: taken round the circle from the
      // first one.
      for (double& x : quarters)
        x += std::round((quarters.front() - x) / 4.0) * 4.0;
      const double m = densest(quarters, BEAT_QUARTER_TOLERANCE);
      if (near_quarter(m, QUARTER_TOLERANCE))
        q = (q + as_shift(m)) % 4;
      // Beats between the two, each by where it lies on the line before,
      // held closer to a whole quarter than a stretch's median.
      for (; next < stretches[s].from; ++next) {
        const double x = quarters_on(before, next);
        shift[next] = near_quarter(x, BEAT_QUARTER_TOLERANCE) ? (q_before + as_shift(x)) % 4 : q_before;
      }
    }
    for (; next < stretches[s].to; ++next)
      shift[next] = q;
  }
  for (; next < n; ++next) {
    const double x = quarters_on(stretches.back(), next);
    shift[next] = near_quarter(x, BEAT_QUARTER_TOLERANCE) ? (q + as_shift(x)) % 4 : q;
  }
  return shift;
}

// The beat search over the search function at the period (frames): its
// beats in frames, at the middle of their steps.
std::vector<double> searched_beats(const std::vector<double>& c, double period) {
  if (c.empty())
    return {};
  const double step = static_cast<double>(SEARCH_BLOCKS * B);
  std::vector<double> out;
  for (std::size_t f : dp_beats(c, period / step))
    out.push_back((static_cast<double>(f) + 0.5) * step);
  return out;
}

// Where the search's beats hold no straight line, they either follow a
// tempo that moves or wander over other parts of a steady track, sliding
// onto a pickup, a chord's swell or a fill for some bars and back. The
// straight grid that strikes the strongest attacks tells the two apart. At
// a steady tempo it lies on the beat all through the track and strikes
// attacks in every quarter of it nearly as strong as those the search
// reaches; where the tempo moves, any straight grid leaves the beat for part
// of the track and strikes there little more than what sounds between the
// beats. The grid's positions (frames) where it strikes at least
// STRAIGHT_SHARE of the search's strength in each quarter of the span the
// search covers; empty otherwise.
std::vector<double> straight_grid(const std::vector<double>& c, const std::vector<double>& searched, double period) {
  const double step = static_cast<double>(SEARCH_BLOCKS * B);
  const std::size_t n = c.size();
  if (searched.size() < 2 * LONG_STRETCH_BEATS || n == 0)
    return {};
  // The strongest attack within `reach` steps of each step.
  auto strongest_within = [&](std::size_t reach) {
    std::vector<double> v(n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j >= reach ? j - reach : 0; i <= std::min(n - 1, j + reach); ++i)
        v[j] = std::max(v[j], c[i]);
    return v;
  };
  const std::vector<double> near = strongest_within(1), wide = strongest_within(STRAIGHT_COARSE_STEPS);
  const double from = searched.front(), to = searched.back();
  auto at = [&](const std::vector<double>& v, double t) {
    const double j = std::floor(t / step);
    return j >= 0.0 && j < static_cast<double>(n) ? v[static_cast<std::size_t>(j)] : 0.0;
  };
  auto strength = [&](const std::vector<double>& v, double slope, double phase) {
    double sum = 0.0;
    std::size_t m = 0;
    for (double t = from + phase; t <= to; t += slope, ++m)
      sum += at(v, t);
    return m > 0 ? sum / static_cast<double>(m) : 0.0;
  };
  // Coarsely over periods and phases against the attacks held over a few
  // steps, then finely around the best: periods a step or a quarter of one
  // apart over the span, phases a few steps or half a step.
  const double beats = (to - from) / period;
  const double coarse = static_cast<double>(STRAIGHT_COARSE_STEPS) * step;
  double best = -1.0, best_slope = period, best_phase = 0.0;
  for (double slope = period * (1.0 - STRAIGHT_RANGE); slope <= period * (1.0 + STRAIGHT_RANGE);
       slope += coarse / beats) {
    for (double phase = 0.0; phase < slope; phase += coarse) {
      const double v = strength(wide, slope, phase);
      if (v > best) {
        best = v;
        best_slope = slope;
        best_phase = phase;
      }
    }
  }
  const double coarse_slope = best_slope, coarse_phase = best_phase;
  best = -1.0;
  for (double slope = coarse_slope - coarse / beats; slope <= coarse_slope + coarse / beats;
       slope += 0.25 * step / beats) {
    for (double phase = coarse_phase - coarse; phase <= coarse_phase + coarse; phase += 0.5 * step) {
      const double v = strength(near, slope, phase);
      if (v > best) {
        best = v;
        best_slope = slope;
        best_phase = phase;
      }
    }
  }
  std::vector<double> grid;
  for (double t = from + best_phase; t <= to; t += best_slope)
    grid.push_back(t);
  double line_sum[4] = {}, search_sum[4] = {};
  std::size_t line_count[4] = {}, search_count[4] = {};
  auto quarter = [&](double t) {
    return static_cast<std::size_t>(std::clamp(4.0 * (t - from) / std::max(to - from, 1.0), 0.0, 3.0));
  };
  for (double t : grid) {
    line_sum[quarter(t)] += at(near, t);
    ++line_count[quarter(t)];
  }
  for (double t : searched) {
    search_sum[quarter(t)] += at(near, t);
    ++search_count[quarter(t)];
  }
  for (std::size_t q = 0; q < 4; ++q) {
    if (line_count[q] == 0 || search_count[q] == 0)
      return {};
    const double line_mean = line_sum[q] / static_cast<double>(line_count[q]);
    const double search_mean = search_sum[q] / static_cast<double>(search_count[q]);
    if (line_mean < STRAIGHT_SHARE * search_mean)
      return {};
  }
  return grid;
}

// Positions a share `q` of the way from each beat to the next (the beats
// themselves for 0), each on an attack within `radius` where there is one.
std::vector<double> positions_between(const AttackFunctions& a,
                                      const std::vector<double>& on,
                                      double q,
                                      double radius) {
  std::vector<double> p;
  for (std::size_t i = 0; i + 1 < on.size() || (q == 0.0 && i < on.size()); ++i) {
    double x = q == 0.0 ? on[i] : on[i] + q * (on[i + 1] - on[i]);
    double t = q == 0.0 ? x : attack_near(a, x, radius);
    p.push_back(t >= 0.0 ? t : x);
  }
  return p;
}

double mean_of(const std::vector<double>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The low band's attacks at positions, on the mean.
double mean_low(const AttackFunctions& a, const std::vector<double>& at) {
  double sum = 0.0;
  for (double x : at)
    sum += low_at(a, x) / static_cast<double>(at.size());
  return sum;
}

// The backbeat in one band: each phase's mean hit strength and how much its
// hits alternate from one position to the next, and from that the vote of
// each phase (see FULL_BACKBEAT_SHARE and BACKBEAT_KICK_SHARE; `top_struck`
// is the strongest kick's mean strength, at least FULL_KICK_STRENGTH).
struct Backbeat {
  double mean[4] = {}, vote[4] = {};
};

Backbeat backbeat_in(const std::vector<double> (&hits)[4], double top_struck) {
  Backbeat out;
  double alternation[4] = {};
  for (std::size_t j = 0; j < 4; ++j) {
    const std::vector<double>& h = hits[j];
    out.mean[j] = mean_of(h);
    // Alternation over stretches of a few bars, so that a beat the search
    // skipped turns the sign of one stretch only.
    std::size_t stretches = 0;
    for (std::size_t from = 0; from + BACKBEAT_STRETCH <= h.size(); from += BACKBEAT_STRETCH) {
      double signed_sum = 0.0;
      for (std::size_t i = 0; i < BACKBEAT_STRETCH; ++i)
        signed_sum += (i % 2 == 0 ? 1.0 : -1.0) * h[from + i];
      alternation[j] += std::fabs(signed_sum) / static_cast<double>(BACKBEAT_STRETCH);
      ++stretches;
    }
    alternation[j] = stretches > 0 ? alternation[j] / static_cast<double>(stretches) : 0.0;
  }
  const double top_mean = *std::max_element(std::begin(out.mean), std::end(out.mean));
  const double top = *std::max_element(std::begin(alternation), std::end(alternation));
  for (std::size_t j = 0; j < 4 && top > 0.0; ++j)
    out.vote[j] = alternation[j] / std::max({top, FULL_BACKBEAT_SHARE * top_mean, BACKBEAT_KICK_SHARE * top_struck});
  return out;
}

// How clearly a band tells one phase from the rest: its best vote's lead
// over the next.
double lead(const Backbeat& b) {
  double v[4];
  std::copy(std::begin(b.vote), std::end(b.vote), v);
  std::sort(std::begin(v), std::end(v), std::greater<>());
  return v[0] - v[1];
}

// The bands a drum's hits are heard in: the snare band (400 Hz to 2 kHz),
// the band above 2 kHz, and the low band, the kick's.
enum class Band { snare, crack, kick };

// What the drums say of each phase of the beat (in quarters of the period,
// counted from the search's beats), judged over the whole track: per phase
// its positions and, position by position, the hits there in the low band
// (kicks), the snare band and the band above 2 kHz; the kick's strength by
// which it outweighs the low hits after it (see phase_evidence), and the
// backbeat in each band.
struct PhaseEvidence {
  std::vector<double> candidates[4], kicks[4], snares[4], cracks[4];
  // The kicks' mean strength as struck, and by how much they outweigh.
  double struck[4] = {}, kick[4] = {};
  double top_struck = 0.0, top_kick = 0.0;
  Backbeat snare, crack, boom;
  // The band whose backbeat votes (see phase_evidence), and its backbeat.
  Band backbeat_band = Band::snare;
  Backbeat backbeat;
  // The plain levels of the low band and the snare band at the positions,
  // hit or not, and their backbeats.
  std::vector<double> lows[4], mids[4];
  Backbeat low_level, mid_level;
};

// The evidence for each phase about the search's beats placed on their
// attacks (`on`, frames).
PhaseEvidence phase_evidence(const AttackFunctions& a, const std::vector<double>& on, double period) {
  PhaseEvidence e;
  const double radius = 1.5 * static_cast<double>(SEARCH_BLOCKS * B);
  constexpr double PHASES[] = {0.0, 0.25, 0.5, 0.75};
  std::vector<double> around[4], struck[4];
  for (std::size_t j = 0; j < 4; ++j) {
    around[j] = positions_between(a, on, PHASES[j], radius);
    for (double x : around[j])
      struck[j].push_back(kick_at(a, x, period));
  }
  // A kick struck a quarter period before another at least as strong is a
  // pickup into it (the dotted kick of a bossa nova, the kick before the
  // three of a hip-hop bar): the beat is the later one. A low hit as strong
  // half a period on is a part that strikes every half beat (a bass on every
  // off sixteenth, slapped as hard as a kick) and tells the beat from the
  // half-beat no better than a hat on every eighth. So each kick counts
  // only by how much it outweighs the kicks a quarter and a half period
  // after it, position by position (a kick on the one is not spent by a
  // kick after the three), against the strongest kick struck (or
  // FULL_KICK_STRENGTH, where none is that strong): where no phase stands
  // out, the snare decides.
  auto later = [&](std::size_t j, std::size_t i, std::size_t quarters) {
    const std::size_t to = (j + quarters) % 4;
    const std::size_t at = i + (j + quarters) / 4;
    return at < struck[to].size() ? struck[to][at] : 0.0;
  };
  // Each beat's positions, phases counted from the beats of the stretch the
  // search first held (see quarter_shifts), so that a phase names the same
  // part of the beat all through the track.
  const std::vector<std::size_t> shift = quarter_shifts(on, period);
  std::vector<double> outweigh[4];
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t i = 0; i < on.size(); ++i) {
      const std::size_t r = (j + 4 - shift[i]) % 4;
      if (i >= around[r].size())
        continue;
      const double x = around[r][i];
      e.candidates[j].push_back(x);
      e.kicks[j].push_back(struck[r][i]);
      outweigh[j].push_back(std::max(struck[r][i] - std::max(later(r, i, 1), later(r, i, 2)), 0.0));
      e.snares[j].push_back(snare_at(a, x, period));
      e.cracks[j].push_back(crack_at(a, x, period));
      e.lows[j].push_back(body_level(a, a.low_prefix, a.low_scale, x));
      e.mids[j].push_back(body_level(a, a.mid_prefix, a.mid_scale, x));
    }
  }
  for (std::size_t j = 0; j < 4; ++j)
    e.struck[j] = mean_of(e.kicks[j]);
  e.top_struck = std::max(*std::max_element(std::begin(e.struck), std::end(e.struck)), FULL_KICK_STRENGTH);
  for (std::size_t j = 0; j < 4; ++j)
    e.kick[j] = mean_of(outweigh[j]);
  e.top_kick = *std::max_element(std::begin(e.kick), std::end(e.kick));
  // A snare's body fills the snare band, a clap's crack the band above 2 kHz;
  // a bass in notes as loud as the kick fills the snare band with its
  // overtones and leaves the clap only above it, where hats on every position
  // alternate as little as the bass. The backbeat votes from the snare band
  // unless the band above shows it CRACK_LEAD times as clearly: where both
  // show little, which of two faint leads is larger says nothing.
  e.snare = backbeat_in(e.snares, e.top_struck);
  e.crack = backbeat_in(e.cracks, e.top_struck);
  if (lead(e.crack) > CRACK_LEAD * lead(e.snare))
    e.backbeat_band = Band::crack;
  // Where chords strummed on every and fill both bands above the bass, a
  // kick on 1 and 3 against a snare on 2 and 4 still alternates in the low
  // band. A kick's pattern alternates for other reasons too (a broken beat,
  // a bass doubling it), so it votes only where it shows the beat BOOM_LEAD
  // times as clearly as either band above.
  e.boom = backbeat_in(e.kicks, e.top_struck);
  if (lead(e.boom) > BOOM_LEAD * std::max(lead(e.snare), lead(e.crack)))
    e.backbeat_band = Band::kick;
  e.backbeat = e.backbeat_band == Band::kick ? e.boom : e.backbeat_band == Band::crack ? e.crack : e.snare;
  e.low_level = backbeat_in(e.lows, e.top_struck);
  e.mid_level = backbeat_in(e.mids, e.top_struck);
  return e;
}

// The hits at phase `j` of the band whose backbeat votes.
const std::vector<double>& backbeat_hits(const PhaseEvidence& e, std::size_t j) {
  return e.backbeat_band == Band::kick ? e.kicks[j] : e.backbeat_band == Band::crack ? e.cracks[j] : e.snares[j];
}

// The phase the drums vote for: the kick with the share of its strength that
// falls on the phase's positions, the snare only as a backbeat, by how much
// it alternates from one position to the next (loud on 2 and 4, quiet on 1
// and 3). A snare, clap or hat on every position, on the beat or between, is
// no backbeat and leaves the choice to the kick; a kick that plays off the
// beat in a broken pattern is outvoted by the kick on the one and a backbeat
// snare. Without a kick, snares or claps mark the beat by themselves. `vote`
// receives the winner's vote: 0 where neither kick nor snare struck.
std::size_t drum_vote(const PhaseEvidence& e, double& vote) {
  const double top_snare = *std::max_element(std::begin(e.snare.mean), std::end(e.snare.mean));
  std::size_t best = 0;
  vote = 0.0;
  for (std::size_t j = 0; j < 4; ++j) {
    double drums = e.top_kick > 0.0 ? e.kick[j] / e.top_struck : 0.0;
    if (e.top_kick > 0.0)
      drums += e.backbeat.vote[j];
    else if (top_snare > 0.0)
      drums += e.snare.mean[j] / top_snare;
    if (j == 0 || drums > vote) {
      vote = drums;
      best = j;
    }
  }
  return best;
}

// The phase with the largest of four figures (the first of equals).
std::size_t strongest(const double (&v)[4]) {
  return static_cast<std::size_t>(std::max_element(v, v + 4) - v);
}

// The vote for `best` (of `vote`, see drum_vote) looked at again where the
// drums are of a kind that misleads it: two backbeats, a part on the ands in
// every band, Latin percussion without a kick drum, a soft kick under
// accented percussion, drums whose hits are masked, a backbeat that is the
// kick's own.
std::size_t second_look(const AttackFunctions& a, const PhaseEvidence& e, std::size_t best, double vote) {
  const Backbeat &snare = e.snare, &crack = e.crack;
  const double* kick = e.kick;
  // Two backbeats half a beat apart (see BOTH_BACKBEATS).
  const std::size_t half_off = (best + 2) % 4;
  if (snare.vote[best] > BOTH_BACKBEATS && snare.vote[half_off] > BOTH_BACKBEATS &&
      snare.mean[half_off] > SNARE_LEAD * snare.mean[best] && crack.mean[half_off] > SNARE_LEAD * crack.mean[best])
    best = half_off;
  // A vote for the half-beat from the search's beats where the kick, the
  // snare band and the band above 2 kHz all strike harder on the search's
  // beats rests on the alternation alone: that is a part playing on the
  // ands of 2 and 4 (the conga and tom of a cha-cha without a kick drum),
  // not a backbeat, and the search's beats stand.
  if (best == 2 && kick[2] < kick[0] && snare.mean[2] < snare.mean[0] && crack.mean[2] < crack.mean[0])
    best = 0;
  // The backbeat of a part on the ands in every band (see KICK_LEAN).
  if (e.top_kick < NO_KICK_STRENGTH && best == 2 && alternation_agreement(e.kicks[2], e.snares[2]) > 0.0 &&
      alternation_agreement(e.kicks[2], e.cracks[2]) > 0.0 && alternation_agreement(e.snares[2], e.cracks[2]) > 0.0 &&
      kick[2] < KICK_LEAN * kick[0] && !(crack.mean[2] > BELL_LEAD * crack.mean[0]) &&
      mean_low(a, e.candidates[0]) > LOW_LEAD * mean_low(a, e.candidates[2]))
    best = 0;
  // Without a kick drum, the bell marks the beat (see BELL_LEAD), unless the
  // chosen phase holds a backbeat of kick against snare, a low band that
  // alternates there far more clearly (the bass drum's 1 and 3 under a
  // country band's strums on the ands), or a drum kit's snare backbeat with
  // the bell half a beat on (see BELL_KIT_BACKBEAT).
  const std::size_t bell = strongest(crack.mean);
  if (e.top_kick < FULL_KICK_STRENGTH && bell != best && crack.mean[bell] > BELL_LEAD * crack.mean[best] &&
      crack.mean[bell] >= std::max(BELL_STRENGTH, BELL_OVER_KICK * e.top_kick) &&
      snare.mean[bell] >= BELL_BODY * crack.mean[bell] &&
      !(alternation_agreement(e.kicks[best], e.snares[best]) <= BACKBEAT_AGAINST_KICK) &&
      !(e.boom.vote[best] > BOOM_LEAD * e.boom.vote[bell]) &&
      !(bell == (best + 2) % 4 && snare.vote[best] >= BELL_KIT_BACKBEAT &&
        snare.vote[best] > BELL_LEAD * snare.vote[bell] && kick[best] > kick[bell]))
    best = bell;
  // A kick drum under percussion that alternates in every band (see
  // PERCUSSION_AGREEMENT).
  const std::size_t kicked = strongest(e.kick);
  if (kicked != best && kick[kicked] >= KICK_DRUM_STRENGTH && kick[best] < PERCUSSION_KICK_SHARE * kick[kicked] &&
      alternation_agreement(e.kicks[best], e.snares[best]) > PERCUSSION_AGREEMENT)
    best = kicked;
  // The same a quarter of a beat from the kick (see SOFT_KICK_STRENGTH).
  const std::size_t struck = strongest(e.struck);
  if ((struck + 4 - best) % 2 == 1 && e.struck[struck] >= SOFT_KICK_STRENGTH &&
      e.struck[best] < QUARTER_KICK_SHARE * e.struck[struck] &&
      alternation_agreement(e.kicks[best], e.snares[best]) > PERCUSSION_AGREEMENT)
    best = struck;
  // Drums whose hits are masked (see FAINT_VOTE) still shape the plain
  // levels: the low band louder on 1 and 3, the snare band on 2 and 4. Where
  // both bands' levels alternate the most half a beat from the chosen phase,
  // and the low band is louder there on the mean (the kick adds to it), that
  // is the beat.
  const std::size_t levels = strongest(e.mid_level.vote);
  if (vote < FAINT_VOTE && levels == (best + 2) % 4 && strongest(e.low_level.vote) == levels &&
      e.low_level.mean[levels] > e.low_level.mean[best])
    best = levels;
  // A backbeat in the plain levels (see LEVEL_BACKBEAT_LEAD).
  const std::size_t other = (best + 2) % 4;
  const Backbeat &low = e.low_level, &mid = e.mid_level;
  if (mid.vote[other] > LEVEL_BACKBEAT_LEAD * mid.vote[best] && low.vote[other] > low.vote[best] &&
      alternation_agreement(e.lows[other], e.mids[other]) <= BACKBEAT_AGAINST_KICK &&
      mid.mean[other] > mid.mean[best] && kick[other] > 0.0 && kick[other] >= LEVEL_KICK_SHARE * kick[best])
    best = other;
  // A backbeat that alternates with the kick rather than against it is the
  // kick's own sound in the bands above the bass, or parts struck with it:
  // no backbeat. A bossa nova's kicks on the ands of 2 and 4, louder than
  // those on 1 and 3 and struck with the side stick and the chords, win the
  // vote that way. Where the chosen phase's kick and the band above the bass
  // whose backbeat votes alternate alike (above PERCUSSION_AGREEMENT), and
  // half a beat on both bands above the bass strike harder on the mean and a
  // kick is struck there with at least PERCUSSION_KICK_SHARE of the chosen
  // phase's, that is the beat.
  const std::size_t half = (best + 2) % 4;
  if (e.backbeat_band != Band::kick &&
      alternation_agreement(e.kicks[best], backbeat_hits(e, best)) > PERCUSSION_AGREEMENT &&
      snare.mean[half] > snare.mean[best] && crack.mean[half] > crack.mean[best] && kick[half] > 0.0 &&
      kick[half] >= PERCUSSION_KICK_SHARE * kick[best])
    best = half;
  return best;
}

// The search's beats a third of the way on where they sit on a swung
// eighth. A swing tune strikes the beat and its swung and, two thirds of a
// beat on, and seldom the third between them; a bass pushed onto the and of
// two or a bell on every and can be the strongest attacks of its bar, and
// the search then follows them, a third of a beat before every beat. The
// phases the drums vote on are quarters of the period and never reach the
// beat from there. Where the hits of every band a third of the period after
// the search's beats are at least SWUNG_SHARE of those at the beats
// themselves and SWUNG_LEAD times those two thirds on, on every other beat
// and on the beats between alike, the beats are the ones a third on. (A
// shuffle's grid at its half beat has its swung and a third on from every
// other half beat only. A search that holds a tuba's swell a sixth of a beat
// after each beat shows the same as a swung eighth: a third on from there is
// the and, which the vote tells from the beat.)
std::vector<double> off_the_swung_eighth(const AttackFunctions& a, const std::vector<double>& on, double period) {
  const double radius = 1.5 * static_cast<double>(SEARCH_BLOCKS * B);
  constexpr double THIRDS[] = {0.0, 1.0 / 3.0, 2.0 / 3.0};
  std::vector<double> at[3];
  double hits[2][3] = {};  // on every other beat and on those between
  for (std::size_t q = 0; q < 3; ++q) {
    for (std::size_t i = 0; i < on.size(); ++i) {
      const double gap = i + 1 < on.size() ? on[i + 1] - on[i] : i > 0 ? on[i] - on[i - 1] : period;
      const double x = on[i] + THIRDS[q] * gap;
      const double t = q == 0 ? x : attack_near(a, x, radius);
      at[q].push_back(t >= 0.0 ? t : x);
      hits[i % 2][q] +=
          kick_at(a, at[q].back(), period) + snare_at(a, at[q].back(), period) + crack_at(a, at[q].back(), period);
    }
  }
  const bool swung = hits[0][1] + hits[1][1] >= SWUNG_SHARE * (hits[0][0] + hits[1][0]) &&
                     hits[0][1] > SWUNG_LEAD * hits[0][2] && hits[1][1] > SWUNG_LEAD * hits[1][2];
  return swung ? at[1] : on;
}

// Beats at about the period (frames) from `searched`, placed on their
// attacks, on the beat rather than between beats. The search follows the
// strongest attacks, which may be off-beat hats, chords or bass notes; the
// beat is where the drums agree (see drum_vote and second_look). Without
// any kick or snare, the low band's attacks decide between the beat and the
// half-beat.
Numbered choose_beats(const AttackFunctions& a, const std::vector<double>& searched, double period) {
  Numbered out;
  if (searched.size() < 4)
    return out;
  const double radius = 1.5 * static_cast<double>(SEARCH_BLOCKS * B);
  std::vector<double> on(searched.size());
  for (std::size_t i = 0; i < searched.size(); ++i) {
    double t = attack_near(a, searched[i], radius);
    on[i] = t >= 0.0 ? t : searched[i];
  }
  on = off_the_swung_eighth(a, on, period);
  const PhaseEvidence e = phase_evidence(a, on, period);
  double vote = 0.0;
  const std::size_t voted = drum_vote(e, vote);
  const std::size_t best = second_look(a, e, voted, vote);
  std::vector<double> chosen = e.candidates[best];
  if (!(vote > 0.0)) {
    std::vector<double> off = positions_between(a, on, 0.5, radius);
    if (mean_low(a, off) > mean_low(a, on))
      chosen = std::move(off);
  }
  // The phase is chosen; each beat now goes where its sound starts.
  const std::vector<double> w = attack_weights(a, chosen);
  for (double& t : chosen)
    t = place_attack(a, t);
  // A beat shifted into the next one's place where the search slid back
  // onto the beat (the last of a stretch shifted forward, the first after it
  // not) is that beat: it is kept once, not counted twice.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!out.t.empty() && chosen[i] - out.t.back() < 0.5 * period)
      continue;
    out.k.push_back(out.t.empty() ? 0.0
                                  : out.k.back() + std::max(1.0, std::round((chosen[i] - out.t.back()) / period)));
    out.t.push_back(chosen[i]);
    out.w.push_back(w[i]);
  }
  return out;
}

// The line through the beats that lie close to `line`, when at least half of
// them do. A beat placed on its attack lies a few milliseconds from the line
// of a steady track; a stretch where the search followed other attacks (an
// intro without the kick, congas between the beats) lies tens of
// milliseconds off and, kept in, tilts the line: a minute's grid then drifts
// by that much from one end to the other. Close is within `tight` frames, or
// within three times the beats' median distance from the line where that is
// more, so that a tempo that sways a little keeps the beats it sways with.
Line refit_on_line(const Numbered& beats, const Line& line, double tight) {
  std::vector<double> distance(beats.t.size());
  for (std::size_t i = 0; i < beats.t.size(); ++i)
    distance[i] = std::fabs(beats.t[i] - (line.intercept + line.slope * beats.k[i]));
  tight = std::max(tight, SWAY_FIT_SPREADS * median(distance));
  std::vector<double> k, t, w;
  for (std::size_t i = 0; i < beats.t.size(); ++i) {
    if (distance[i] <= tight) {
      k.push_back(beats.k[i]);
      t.push_back(beats.t[i]);
      if (!beats.w.empty())
        w.push_back(beats.w[i]);
    }
  }
  if (2 * k.size() < beats.t.size())
    return line;
  Line tighter = fit_line(k, t, 0.0, w);
  return tighter.slope > 0.5 * line.slope && tighter.slope < 2.0 * line.slope ? tighter : line;
}

// True when the beats scatter about the line: the running median of their
// distance from it stays within STEADY_TOLERANCE_S over all but
// MOVING_SHARE of them.
bool is_steady(const Numbered& beats, const Line& line, uint32_t rate) {
  const std::size_t n = beats.t.size();
  std::size_t off_line = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t lo = i >= RUNNING_RADIUS_BEATS ? i - RUNNING_RADIUS_BEATS : 0;
    std::size_t hi = std::min(n, i + RUNNING_RADIUS_BEATS + 1);
    std::vector<double> around;
    for (std::size_t j = lo; j < hi; ++j)
      around.push_back(beats.t[j] - (line.intercept + line.slope * beats.k[j]));
    off_line += std::fabs(median(std::move(around))) > STEADY_TOLERANCE_S * rate ? 1 : 0;
  }
  return static_cast<double>(off_line) <= MOVING_SHARE * static_cast<double>(n);
}

// The share of the beats within STEADY_TOLERANCE_S of the line.
double share_near(const Numbered& beats, const Line& line, uint32_t rate) {
  std::size_t near = 0;
  for (std::size_t i = 0; i < beats.t.size(); ++i)
    near += std::fabs(beats.t[i] - (line.intercept + line.slope * beats.k[i])) <= STEADY_TOLERANCE_S * rate ? 1 : 0;
  return beats.t.empty() ? 0.0 : static_cast<double>(near) / static_cast<double>(beats.t.size());
}

// `line` moved to the phase most beats share: the densest STEADY_TOLERANCE_S
// of their distances from it.
Line on_densest_phase(const Numbered& beats, const Line& line, uint32_t rate) {
  std::vector<double> residual(beats.t.size());
  for (std::size_t i = 0; i < beats.t.size(); ++i)
    residual[i] = beats.t[i] - (line.intercept + line.slope * beats.k[i]);
  return {line.intercept + densest(std::move(residual), STEADY_TOLERANCE_S * rate), line.slope};
}

// The line at `line`'s period through the phase most beats share, where in
// each quarter of the track at least HELD_SHARE of the beats lie within
// STEADY_TOLERANCE_S of it: the search held another part over whole
// stretches (a tuba swelling for 80 ms after the beat's attack, the off-beat
// in one of two grooves taking turns) and came back, and the tempo never
// moved; where the tempo moves, the beats of some quarter leave any one
// line (beats a per cent off its tempo cross the window, 20 ms either side,
// in eight beats at 120 BPM). A line with no slope where that is not so.
Line held_line(const Numbered& beats, const Line& line, uint32_t rate) {
  const std::size_t n = beats.t.size();
  if (n < 8 || !(line.slope > 0.0))
    return {};
  auto off = [&](const Line& l, std::size_t i) { return beats.t[i] - (l.intercept + l.slope * beats.k[i]); };
  const Line held = refit_on_line(beats, on_densest_phase(beats, line, rate), STEADY_FIT_S * rate);
  const double span = beats.k.back() - beats.k.front();
  for (int quarter = 0; quarter < 4; ++quarter) {
    std::size_t near = 0, all = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double at = (beats.k[i] - beats.k.front()) / span;
      if (static_cast<int>(std::min(at * 4.0, 3.0)) != quarter)
        continue;
      ++all;
      near += std::fabs(off(held, i)) <= STEADY_TOLERANCE_S * rate ? 1 : 0;
    }
    if (all == 0 || static_cast<double>(near) < HELD_SHARE * static_cast<double>(all))
      return {};
  }
  return held;
}

// The line most beats lie on, whatever their numbers: its slope is the
// median period over runs of RUNNING_RADIUS_BEATS beats, its intercept the
// mean phase of the beats within that period (a beat numbered one too many
// lies on the same phase).
Line robust_line(const Numbered& beats) {
  const std::size_t n = beats.t.size(), m = RUNNING_RADIUS_BEATS;
  std::vector<double> slopes;
  for (std::size_t i = 0; i + m < n; ++i)
    slopes.push_back((beats.t[i + m] - beats.t[i]) / (beats.k[i + m] - beats.k[i]));
  Line line;
  if (slopes.empty())
    return line;
  line.slope = median(std::move(slopes));
  if (!(line.slope > 0.0))
    return line;
  double x = 0.0, y = 0.0;
  for (double t : beats.t) {
    const double angle = 2.0 * std::numbers::pi * t / line.slope;
    x += std::cos(angle);
    y += std::sin(angle);
  }
  line.intercept = std::atan2(y, x) / (2.0 * std::numbers::pi) * line.slope;
  return line;
}

// The beats numbered by the nearest whole period on `line`; of beats that
// come out on one number, the first is kept.
Numbered renumbered(const Numbered& beats, const Line& line) {
  Numbered out;
  if (!(line.slope > 0.0))
    return out;
  for (std::size_t i = 0; i < beats.t.size(); ++i) {
    const double k = std::round((beats.t[i] - line.intercept) / line.slope);
    if (!out.k.empty() && k <= out.k.back())
      continue;
    out.k.push_back(k);
    out.t.push_back(beats.t[i]);
    if (!beats.w.empty())
      out.w.push_back(beats.w[i]);
  }
  return out;
}

// The positions of a local line through the beats within a few beat numbers
// of each beat: keeps a beat where the music puts it while averaging out the
// placement of single attacks.
// A tempo that drifts evenly, as a band without a click drifts, puts the
// beats on a curve: position quadratic in the beat's number. The curve (or,
// with `degree` 1, the line) through the beats that lie near it, fitted to
// all, then again and again to those within STEADY_TOLERANCE_S of the last
// fit (or to the nearer half, where too few are): coefficients of powers of
// x = (k - mid) / half-span, and the share of beats within
// STEADY_TOLERANCE_S of it.
struct Curve {
  double coef[3] = {}, mid = 0.0, half = 1.0, share = 0.0;
  double at(double k) const {
    const double x = (k - mid) / half;
    return coef[0] + (coef[1] + coef[2] * x) * x;
  }
};

Curve drift_curve(const Numbered& beats, uint32_t rate, int degree) {
  Curve curve;
  const std::size_t n = beats.t.size();
  const int m = degree + 1;
  if (n < 3 * LONG_STRETCH_BEATS || m < 2 || m > 3)
    return curve;
  curve.mid = 0.5 * (beats.k.front() + beats.k.back());
  curve.half = std::max(0.5 * (beats.k.back() - beats.k.front()), 1.0);
  const double tolerance = STEADY_TOLERANCE_S * rate;
  std::vector<bool> use(n, true);
  for (int round = 0; round < DRIFT_FIT_ROUNDS; ++round) {
    // The least-squares normal equations over the beats in use, solved by
    // elimination (the powers of x lie within [-1, 1]).
    double a[3][4] = {};
    for (std::size_t i = 0; i < n; ++i) {
      if (!use[i])
        continue;
      const double x = (beats.k[i] - curve.mid) / curve.half;
      const double p[3] = {1.0, x, x * x};
      for (int r = 0; r < m; ++r) {
        for (int c = 0; c < m; ++c)
          a[r][c] += p[r] * p[c];
        a[r][m] += p[r] * beats.t[i];
      }
    }
    for (int col = 0; col < m; ++col) {
      int pivot = col;
      for (int r = col + 1; r < m; ++r)
        pivot = std::fabs(a[r][col]) > std::fabs(a[pivot][col]) ? r : pivot;
      if (!(std::fabs(a[pivot][col]) > 1e-9))
        return {};
      std::swap(a[col], a[pivot]);
      for (int r = 0; r < m; ++r) {
        if (r == col)
          continue;
        const double f = a[r][col] / a[col][col];
        for (int c = col; c <= m; ++c)
          a[r][c] -= f * a[col][c];
      }
    }
    for (int r = 0; r < 3; ++r)
      curve.coef[r] = r < m ? a[r][m] / a[r][r] : 0.0;
    std::vector<double> distance(n);
    std::size_t near = 0;
    for (std::size_t i = 0; i < n; ++i) {
      distance[i] = std::fabs(beats.t[i] - curve.at(beats.k[i]));
      near += distance[i] <= tolerance ? 1 : 0;
    }
    const double limit = 10 * near >= n ? tolerance : median(distance);
    for (std::size_t i = 0; i < n; ++i)
      use[i] = distance[i] <= limit;
    curve.share = static_cast<double>(near) / static_cast<double>(n);
  }
  return curve;
}

std::vector<double> local_fit(const Numbered& beats, double period) {
  const std::size_t n = beats.t.size();
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t lo = i, hi = i + 1;
    while (lo > 0 && beats.k[i] - beats.k[lo - 1] <= LOCAL_FIT_RADIUS_BEATS)
      --lo;
    while (hi < n && beats.k[hi] - beats.k[i] <= LOCAL_FIT_RADIUS_BEATS)
      ++hi;
    std::span<const double> k(beats.k.data() + lo, hi - lo), t(beats.t.data() + lo, hi - lo);
    Line line = fit_line(k, t, period / 8.0);
    out[i] = line.slope > 0.0 ? line.intercept + line.slope * beats.k[i] : beats.t[i];
  }
  return out;
}

}  // namespace

AttackFunctions attack_functions(const TrackEnvelope& envelope) {
  AttackFunctions a;
  a.upper = split_rise(envelope.upper(), UPPER_WINDOW_BLOCKS);
  a.low = split_rise(envelope.low(), LOW_WINDOW_BLOCKS);
  {
    // Taken back by the low-pass's delay, so that a kick's low rise lines up
    // with its attack above the bass (used to place beats, not to find them).
    const double d = LOW_DELAY_S * envelope.sample_rate() / static_cast<double>(B);
    a.low_placed.assign(a.low.size(), 0.0f);
    for (std::size_t b = 0; b < a.low.size(); ++b) {
      const double x = static_cast<double>(b) + d;
      const auto i = static_cast<std::size_t>(x);
      const double f = x - static_cast<double>(i);
      if (i + 1 < a.low.size())
        a.low_placed[b] = static_cast<float>((1.0 - f) * a.low[i] + f * a.low[i + 1]);
    }
  }
  a.upper_energy.assign(envelope.upper().begin(), envelope.upper().end());
  a.low_energy.assign(envelope.low().begin(), envelope.low().end());
  a.high_energy.assign(envelope.high().begin(), envelope.high().end());
  {
    const auto width =
        static_cast<std::size_t>(std::ceil(envelope.sample_rate() / (2.0 * KICK_LOWEST_HZ) / static_cast<double>(B)));
    a.low_held.assign(a.low_energy.size(), 0.0f);
    for (std::size_t b = 0; b < a.low_energy.size(); ++b) {
      for (std::size_t k = b + 1 > width ? b + 1 - width : 0; k <= b; ++k)
        a.low_held[b] = std::max(a.low_held[b], std::isfinite(a.low_energy[k]) ? a.low_energy[k] : 0.0f);
    }
  }
  // Hit strengths are compared between phases of one track only; each band's
  // overall level makes them independent of its loudness.
  auto running_sum = [](std::span<const float> energy, std::vector<double>& prefix, double& scale) {
    prefix.assign(energy.size() + 1, 0.0);
    for (std::size_t i = 0; i < energy.size(); ++i)
      prefix[i + 1] = prefix[i] + (std::isfinite(energy[i]) ? energy[i] : 0.0f);
    const double overall = energy.empty() ? 0.0 : std::sqrt(prefix.back() / static_cast<double>(energy.size()));
    scale = overall > 0.0 ? overall : 1.0;
  };
  running_sum(envelope.low(), a.low_prefix, a.low_scale);
  running_sum(envelope.mid(), a.mid_prefix, a.mid_scale);
  running_sum(envelope.high(), a.high_prefix, a.high_scale);
  a.sample_rate = envelope.sample_rate();
  return a;
}

namespace {

// attack_near() with `low` as the low band's rise.
double attack_in(const AttackFunctions& a, const std::vector<float>& low, double position, double radius) {
  // Above the bass an attack is placed to a block; a kick has little there,
  // so the low band's rise (placed by the same split, over a longer window)
  // counts as well.
  const auto n = static_cast<std::ptrdiff_t>(std::min(a.upper.size(), low.size()));
  auto at = [&](std::ptrdiff_t b) {
    return static_cast<double>(a.upper[static_cast<std::size_t>(b)]) + low[static_cast<std::size_t>(b)];
  };
  const auto lo = std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(std::ceil((position - radius) / B)));
  const auto hi = std::min<std::ptrdiff_t>(n - 2, static_cast<std::ptrdiff_t>(std::floor((position + radius) / B)));
  std::ptrdiff_t best = -1;
  double top = 0.0;
  for (std::ptrdiff_t b = lo; b <= hi; ++b) {
    if (at(b) > top) {
      top = at(b);
      best = b;
    }
  }
  if (best < 0)
    return -1.0;
  double y0 = at(best - 1), y1 = top, y2 = at(best + 1);
  double curve = y0 - 2.0 * y1 + y2;
  double shift = curve < 0.0 ? std::clamp(0.5 * (y0 - y2) / curve, -0.5, 0.5) : 0.0;
  return (static_cast<double>(best) + shift) * static_cast<double>(B);
}

// Where the rise that ends at block edge `edge` leaves the floor in one
// band's levels `e`, in frames; negative when the band shows no clear rise
// there or none that starts within reach. The floor is the quietest block of
// the reach before the edge, the top the loudest of the reach after it; the
// sound starts in the earliest block, walking back from the edge, still above
// the floor by a hundredth of the rise (a tenth in amplitude), then inside
// the blocks by the shape of the rise.
struct Rise {
  double start = -1.0;  // frames; negative when none
  double top = 0.0;     // the band's loudest block after the edge
};
// A band's levels, read with non-finite values as silence.
struct Levels {
  std::span<const float> e;
  double operator()(std::ptrdiff_t k) const {
    const float v = e[static_cast<std::size_t>(k)];
    return std::isfinite(v) ? static_cast<double>(v) : 0.0;
  }
};
// The low band held at its peaks, for a kick that swells (see
// KICK_LOWEST_HZ), and how far back from the edge its start may lie, in
// blocks.
struct Swell {
  std::span<const float> held;
  std::ptrdiff_t reach = 0;
};

// From block `j`, where the walk back from the edge stopped, back over the
// lobes of a kick that swells: along the held level while it stays within
// 6 dB of its top, then down the first lobe's rise. Returns `j` itself where
// that does not end in the quiet the kick rose out of (other low notes as
// loud, or a sound already on at the reach's end).
std::ptrdiff_t back_over_lobes(const Levels& at,
                               const Swell& swell,
                               std::ptrdiff_t j,
                               std::ptrdiff_t edge,
                               double threshold) {
  const Levels held{swell.held};
  const std::ptrdiff_t far = edge - swell.reach;
  if (far < 1 || swell.held.size() != at.e.size())
    return j;
  double top = 0.0;
  for (std::ptrdiff_t k = edge - 1; k < edge + ONSET_REACH_BLOCKS; ++k)
    top = std::max(top, held(k));
  std::ptrdiff_t k = j;
  while (k > far && held(k - 1) >= SWELL_SHARE * top && held(k - 1) <= held(k))
    --k;
  if (k == j)
    return j;
  while (k > far && at(k - 1) > threshold && at(k - 1) < at(k))
    --k;
  return k > far && ONSET_MIN_RISE * held(k - 1) <= top ? k : j;
}

Rise rise_start(std::span<const float> e, std::ptrdiff_t edge, const Swell& swell = {}) {
  const auto n = static_cast<std::ptrdiff_t>(e.size());
  const std::ptrdiff_t reach = ONSET_REACH_BLOCKS;
  Rise r;
  if (edge - reach < 0 || edge + reach > n)
    return r;
  const Levels at{e};
  double floor = at(edge - 1), top = 0.0;
  for (std::ptrdiff_t k = edge - reach; k < edge; ++k)
    floor = std::min(floor, at(k));
  for (std::ptrdiff_t k = edge - 1; k < edge + reach; ++k)
    top = std::max(top, at(k));
  r.top = top;
  if (!(top > ONSET_MIN_RISE * floor) || !(top > 0.0))
    return r;
  const double threshold = floor + ONSET_SHARE * (top - floor);
  std::ptrdiff_t j = edge;
  // Back while the level keeps falling: a level that rises again going back
  // is the tail of the sound before.
  while (j > edge - reach && at(j - 1) > threshold && at(j - 1) < at(j))
    --j;
  if (j == edge - reach)
    return r;  // no quiet before it within reach: a sound that was already on
  if (!swell.held.empty())
    j = back_over_lobes(at, swell, j, edge, threshold);
  // Inside the blocks: a level still rising two blocks on is a ramp (a
  // straight rise in amplitude from u blocks before block j's end gives block
  // j the share u^3 - (u-1)^3 of block j+1's (u+1)^3 - u^3, and may have
  // started in the block before, still under the threshold); one that has
  // levelled off is a sudden attack, whose block holds the share of it that
  // falls after the attack.
  const double here = std::max(at(j) - floor, 0.0), next = at(j + 1) - floor, after = at(j + 2) - floor;
  double u = 1.0;
  if (next > 0.0 && here < next) {
    const double ratio = here / next;
    if (after > ONSET_RAMP_GROWTH * next) {
      auto cube = [](double x) { return x > 0.0 ? x * x * x : 0.0; };
      double lo = 0.0, hi = 2.0;
      for (int i = 0; i < 30; ++i) {
        const double mid = 0.5 * (lo + hi);
        const double share = (cube(mid) - cube(mid - 1.0)) / (cube(mid + 1.0) - cube(mid));
        (share < ratio ? lo : hi) = mid;
      }
      u = 0.5 * (lo + hi);
    } else {
      u = ratio;
    }
  }
  r.start = (static_cast<double>(j + 1) - u) * static_cast<double>(B);
  return r;
}

// The sharpest rise of the band above 2 kHz from `reach` blocks before
// block edge `edge` up to it: the block whose level stands most over the
// quietest of the ONSET_REACH_BLOCKS before it, where it stands there
// ONSET_MIN_RISE times over.
Rise high_rise(const AttackFunctions& a, std::ptrdiff_t edge, std::ptrdiff_t reach) {
  const Levels at{a.high_energy};
  const auto n = static_cast<std::ptrdiff_t>(a.high_energy.size());
  std::ptrdiff_t best = -1;
  double best_ratio = ONSET_MIN_RISE;
  for (std::ptrdiff_t b = std::max<std::ptrdiff_t>(edge - reach, ONSET_REACH_BLOCKS); b <= edge && b < n; ++b) {
    double floor = at(b - 1);
    for (std::ptrdiff_t k = b - ONSET_REACH_BLOCKS; k < b; ++k)
      floor = std::min(floor, at(k));
    if (at(b) > best_ratio * floor) {
      best_ratio = floor > 0.0 ? at(b) / floor : std::numeric_limits<double>::infinity();
      best = b;
    }
  }
  return best < 0 ? Rise{} : rise_start(a.high_energy, best);
}

}  // namespace

double attack_near(const AttackFunctions& a, double position, double radius) {
  return attack_in(a, a.low, position, radius);
}

double place_attack(const AttackFunctions& a, double position) {
  const double t = attack_in(a, a.low_placed, position, PLACE_RADIUS_BLOCKS * static_cast<double>(B));
  if (t < 0.0)
    return position;
  // The attack's edge is where the level has risen most; the beat is where
  // the sound starts, the earliest start either band shows.
  const auto edge = static_cast<std::ptrdiff_t>(std::lround(t / static_cast<double>(B)));
  double start = t;
  const Rise upper = rise_start(a.upper_energy, edge);
  if (upper.start >= 0.0)
    start = std::min(start, upper.start);
  // The low band only where it carries the sound (a kick, not what the
  // low-pass lets through of a click), and taken back by its delay.
  const double delay = LOW_DELAY_S * a.sample_rate;
  const auto low_edge = static_cast<std::ptrdiff_t>(std::lround((t + delay) / static_cast<double>(B)));
  const Swell swell{a.low_held,
                    static_cast<std::ptrdiff_t>(std::ceil(SWELL_REACH_S * a.sample_rate / static_cast<double>(B)))};
  const Rise low = rise_start(a.low_energy, low_edge, swell);
  if (low.start >= 0.0 && low.top >= ONSET_LOW_SHARE * upper.top)
    start = std::min(start, low.start - delay);
  // A note with a soft attack (a plucked bass, a piano's body) rises most
  // up to a swelling kick's reach after the beat's first sound, and fills
  // the band above the bass with its overtones: a hat or shaker struck with
  // it starts earlier, where the band above 2 kHz leaps out of its floor.
  // Within one rise's reach of the start the other bands show, that is the
  // same attack (a hat struck with a kick sounds a millisecond or two
  // before it), and the kick's or snare's start stands.
  const Rise high = high_rise(a, edge, swell.reach);
  if (high.start >= 0.0 && high.top >= a.high_scale * a.high_scale &&
      high.start < start - static_cast<double>(ONSET_REACH_BLOCKS * B))
    start = high.start;
  return std::max(start,
                  t - static_cast<double>(std::max(ONSET_REACH_BLOCKS, swell.reach) * static_cast<std::ptrdiff_t>(B)));
}

}  // namespace detail

TrackEnvelope::TrackEnvelope(uint32_t sample_rate) : sample_rate_(sample_rate) {
  // RBJ cookbook low-pass at 120 Hz and high-pass at 200 Hz, Q 1/sqrt(2);
  // the snare's band is 400 Hz to 2 kHz, high-passed twice so that a kick's
  // sound, which falls from about 150 Hz, leaves little there; the crack's
  // band, above 2 kHz, is high-passed twice again so that a bass's lower
  // overtones leave little there; a rate that cannot carry them leaves the
  // band silent.
  auto make = [&](double freq, bool high, Biquad& f) {
    if (!(freq < 0.5 * sample_rate))
      return;
    double w = 2.0 * std::numbers::pi * freq / sample_rate;
    double alpha = std::sin(w) / (2.0 * std::numbers::sqrt2 / 2.0);
    double cw = std::cos(w);
    double b0 = high ? (1.0 + cw) / 2.0 : (1.0 - cw) / 2.0;
    double b1 = high ? -(1.0 + cw) : 1.0 - cw;
    float c[5];
    detail::design(static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b0),
                   static_cast<float>(1.0 + alpha), static_cast<float>(-2.0 * cw), static_cast<float>(1.0 - alpha), c);
    f.b0 = c[0];
    f.b1 = c[1];
    f.b2 = c[2];
    f.a1 = c[3];
    f.a2 = c[4];
  };
  make(detail::LOW_CUTOFF_HZ, false, low_filter_);
  make(200.0, true, upper_filter_);
  make(2000.0, false, mid_filter_);
  make(400.0, true, snare_filter_);
  make(2000.0, true, high_filter_);
  make(2000.0, true, high_filter2_);
}

void TrackEnvelope::close_block() {
  constexpr float SCALE = 1.0f / static_cast<float>(BLOCK_FRAMES);
  // A non-finite sample would stay in the filters' state for good: the block
  // counts as silent and the filters start again.
  if (!std::isfinite(low_sum_) || !std::isfinite(upper_sum_) || !std::isfinite(mid_sum_) || !std::isfinite(high_sum_)) {
    low_sum_ = upper_sum_ = mid_sum_ = high_sum_ = 0.0f;
    high_filter_ = Biquad{high_filter_.b0, high_filter_.b1, high_filter_.b2, high_filter_.a1, high_filter_.a2};
    high_filter2_ = Biquad{high_filter2_.b0, high_filter2_.b1, high_filter2_.b2, high_filter2_.a1, high_filter2_.a2};
    mid_filter_ = Biquad{mid_filter_.b0, mid_filter_.b1, mid_filter_.b2, mid_filter_.a1, mid_filter_.a2};
    snare_filter_ = Biquad{snare_filter_.b0, snare_filter_.b1, snare_filter_.b2, snare_filter_.a1, snare_filter_.a2};
    low_filter_ = Biquad{low_filter_.b0, low_filter_.b1, low_filter_.b2, low_filter_.a1, low_filter_.a2};
    upper_filter_ = Biquad{upper_filter_.b0, upper_filter_.b1, upper_filter_.b2, upper_filter_.a1, upper_filter_.a2};
  }
  low_.push_back(low_sum_ * SCALE);
  upper_.push_back(upper_sum_ * SCALE);
  mid_.push_back(mid_sum_ * SCALE);
  high_.push_back(high_sum_ * SCALE);
  low_sum_ = upper_sum_ = mid_sum_ = high_sum_ = 0.0f;
  fill_ = 0;
}

BeatGrid fit_whole_track(const TrackEnvelope& envelope, const BeatGrid& first) {
  using namespace detail;
  const auto& fb = first.beats;
  const uint32_t rate = envelope.sample_rate();
  if (fb.size() < 2 || rate == 0)
    return first;
  std::vector<double> intervals;
  for (std::size_t i = 1; i < fb.size(); ++i)
    intervals.push_back(static_cast<double>(fb[i] - fb[i - 1]));
  const double first_period = median(intervals);
  if (!(first_period >= static_cast<double>(2 * SEARCH_BLOCKS * B)))
    return first;

  AttackFunctions a = attack_functions(envelope);
  const std::vector<double> c = search_function(a);
  const double p0 = settle_period(c, first_period, rate);
  const std::vector<double> searched = searched_beats(c, p0);
  Numbered beats = choose_beats(a, searched, p0);
  if (beats.t.size() < 4)
    return first;

  Line line = fit_line(beats.k, beats.t, p0 / 8.0, beats.w);
  if (!(line.slope > 0.5 * p0 && line.slope < 2.0 * p0))
    return first;
  // Through the phase most beats share: where the search sat on another
  // part for some of the beats (a piano's swell 50 ms after the hat), the
  // line through all of them lies between the two, and the beats near it
  // would be taken from there.
  line = refit_on_line(beats, on_densest_phase(beats, line, rate), STEADY_FIT_S * rate);
  // A tempo that drifts evenly leaves the beats near a curve that holds
  // most of them where the line holds far fewer; the grid follows the curve,
  // and none of the straight lines below is tried on it.
  const Curve curve = drift_curve(beats, rate, 2);
  const bool drifting = curve.share >= DRIFT_SHARE && curve.share >= drift_curve(beats, rate, 1).share + DRIFT_LEAD;
  bool steady = !drifting && is_steady(beats, line, rate);
  if (!steady && !drifting) {
    // Numbered again from the line most beats lie on: where the search slid
    // through a break, along a part between the beats and back, its count
    // may have lost or gained a beat there, and a steady track looks as if
    // its tempo moved. Taken only where that makes the track steady with
    // nearly all its beats on the line: numbered from one line, beats at
    // another tempo cross it again and again, and some always lie near it.
    Numbered again = renumbered(beats, robust_line(beats));
    if (again.t.size() >= 4) {
      Line again_line = fit_line(again.k, again.t, p0 / 8.0, again.w);
      if (again_line.slope > 0.5 * p0 && again_line.slope < 2.0 * p0) {
        again_line = refit_on_line(again, again_line, STEADY_FIT_S * rate);
        if (is_steady(again, again_line, rate) && share_near(again, again_line, rate) >= 1.0 - MOVING_SHARE) {
          beats = std::move(again);
          line = again_line;
          steady = true;
        }
      }
    }
  }
  if (!steady && !drifting) {
    const Line held = held_line(beats, line, rate);
    if (held.slope > 0.0) {
      line = held;
      steady = true;
    }
  }
  if (!steady && !drifting) {
    // The beats chosen again along a straight grid, where one explains
    // the track (see straight_grid).
    Numbered along = choose_beats(a, straight_grid(c, searched, p0), p0);
    if (along.t.size() >= 4) {
      Line along_line = fit_line(along.k, along.t, p0 / 8.0, along.w);
      if (along_line.slope > 0.5 * p0 && along_line.slope < 2.0 * p0) {
        line = refit_on_line(along, on_densest_phase(along, along_line, rate), STEADY_FIT_S * rate);
        beats = std::move(along);
        steady = true;
      }
    }
  }
  const std::size_t n = beats.t.size();
  const auto end = static_cast<double>(envelope.frames());
  BeatGrid grid;
  double start_period = line.slope;
  if (steady) {
    double t = line.intercept + line.slope * beats.k.front();
    if (t < 0.0)
      t += std::ceil(-t / line.slope) * line.slope;
    // The grid reaches back to the track's start over an intro the search
    // found nothing in (no kick yet), by whole bars so that the bar lines,
    // counted from the grid's first beat, stay where they were.
    t -= std::floor(t / (BEATS_PER_BAR * line.slope)) * BEATS_PER_BAR * line.slope;
    for (; t < end; t += line.slope)
      grid.beats.push_back(static_cast<uint64_t>(std::llround(t)));
  } else {
    std::vector<double> placed(n);
    if (drifting) {
      for (std::size_t i = 0; i < n; ++i)
        placed[i] = curve.at(beats.k[i]);
    } else {
      placed = local_fit(beats, p0);
    }
    std::vector<double> all;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        // Beats the search stepped over (a break) lie evenly between.
        double gap = beats.k[i] - beats.k[i - 1];
        for (double j = 1.0; j < gap; j += 1.0)
          all.push_back(placed[i - 1] + (placed[i] - placed[i - 1]) * j / gap);
      }
      all.push_back(placed[i]);
    }
    if (drifting) {
      // The curve's own tempo at the first beat.
      start_period = curve.at(beats.k.front() + 1.0) - curve.at(beats.k.front());
    } else {
      // The tempo at the start from the beats as found (not smoothed), with
      // stray ones left out.
      // A quarter of the track at least, so that an intro of a few bars
      // without drums does not decide it.
      const double span = std::max(static_cast<double>(START_TEMPO_BEATS), 0.25 * (beats.k.back() - beats.k.front()));
      std::size_t m = 0;
      while (m < n && beats.k[m] - beats.k.front() < span)
        ++m;
      Line start =
          fit_line(std::span<const double>(beats.k.data(), m), std::span<const double>(beats.t.data(), m), p0 / 8.0);
      if (start.slope > 0.5 * p0 && start.slope < 2.0 * p0)
        start_period = start.slope;
    }
    // Back over an intro the search found nothing in, by whole bars.
    const double first_period = all.size() >= 2 ? all[1] - all[0] : p0;
    if (first_period > 0.0) {
      const double bar = BEATS_PER_BAR * first_period;
      std::vector<double> intro;
      for (double t = all.front() - std::floor(all.front() / bar) * bar; t < all.front() - 0.5 * first_period;
           t += first_period)
        intro.push_back(t);
      all.insert(all.begin(), intro.begin(), intro.end());
    }
    double last_period = all.size() >= 2 ? all.back() - all[all.size() - 2] : p0;
    for (double t = all.back() + last_period; last_period > 0.0 && t < end; t += last_period)
      all.push_back(t);
    for (double t : all) {
      if (t >= 0.0 && t < end && (grid.beats.empty() || static_cast<double>(grid.beats.back()) < t))
        grid.beats.push_back(static_cast<uint64_t>(std::llround(t)));
    }
  }
  if (grid.beats.empty())
    return first;
  grid.bpm = fold_bpm(static_cast<double>(rate) * 60.0 / start_period);
  return grid;
}

}  // namespace beatgrid
