// draw_base: the main screen, repainted whole on every redraw.
#include "tui.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "osc/osc_cmd.h"

namespace tavrin {

using termkit::Buffer;
using termkit::Line;
using termkit::Rect;
using termkit::Span;
using termkit::Style;
namespace color = termkit::color;

namespace {

// Window of the waveform around the play position, and the frames per overview point.
constexpr double WAVEFORM_WINDOW_S = 30.0;
constexpr int64_t FRAMES_PER_POINT = 4096;
// Braille cells filled from the bottom up, none to all eight dots.
constexpr char32_t BRAILLE[9] = {0x2800, 0x2840, 0x28C0, 0x28C4, 0x28E4, 0x28E6, 0x28F6, 0x28F7, 0x28FF};
constexpr char32_t PLAYHEAD = U'┃';
constexpr char32_t BEAT_MARK = U'·';
// Every fourth beat from the first starts a bar: its mark is a line, so that
// the bars read apart from the beats between them.
constexpr char32_t BAR_MARK = U'¦';
constexpr size_t BEATS_PER_BAR = 4;
// The cue hangs from the waveform's top row like a flag.
constexpr char32_t CUE_MARK = U'▼';

const char* state_glyph(PlayState s) {
  switch (s) {
    case PlayState::Stopped: return "⏹";
    case PlayState::Playing: return "▶";
    case PlayState::Paused: return "⏸";
    case PlayState::Armed: return "⏳";
  }
  return "?";
}

termkit::Color level_color(float level, termkit::Color own) {
  if (level > 0.9f) return color::RED;
  if (level > 0.7f) return color::YELLOW;
  return own;
}

// Space-fills `text` on the right to `width` characters.
std::string pad(std::string text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

size_t spans_width(const std::vector<Span>& spans) {
  size_t w = 0;
  for (const Span& sp : spans)
    w += termkit::text_width(sp.text);
  return w;
}

// The tempo in thousandths as the screen shows it: sums of the 0.01 and
// 0.001 steps land a hair off the value they mean.
long tempo_thousandths(float tempo) {
  return std::lround(double(tempo) * 1000.0);
}
bool tempo_is_neutral(float tempo) {
  return tempo_thousandths(tempo) == 1000;
}

// Two decimals while the tempo is a whole hundredth, three once fine steps
// have moved it off one.
std::string tempo_text(float tempo) {
  const long t = tempo_thousandths(tempo);
  const double value = double(t) / 1000.0;
  return t % 10 == 0 ? fmt::format("{:.2f}", value) : fmt::format("{:.3f}", value);
}

// The deck title: mark, letter, state, name, BPM. The name is cut to fit
// (it has its own "…" rule); the BPM text has a long form with the tempo
// ratio, a short one with the BPM that is heard, and none; the longest that
// leaves the name its room is used.
std::string deck_title(const Deck& d, uint16_t panel_width, bool is_master) {
  const size_t max_name = panel_width > 28 ? size_t(panel_width - 28) : 0;
  const std::string_view full_name = d.name ? std::string_view(*d.name) : "[no track]";
  const std::string head =
      fmt::format(" {}Deck {} {} ", is_master ? "★ " : "", deck_letter(d.id), state_glyph(d.play_state));
  std::vector<std::string> bpm_forms;
  if (d.bpm) {
    if (!tempo_is_neutral(d.tempo)) {
      bpm_forms.push_back(fmt::format(" {:.1f} (×{:.3f} = {:.1f}) ", *d.bpm, d.tempo, *d.bpm * d.tempo));
      bpm_forms.push_back(fmt::format(" {:.1f} BPM ", *d.bpm * d.tempo));
    } else {
      bpm_forms.push_back(fmt::format(" {:.1f} BPM ", *d.bpm));
    }
  }
  bpm_forms.emplace_back();
  const size_t room = panel_width > 2 ? size_t(panel_width - 2) : 0;  // between the corners
  const size_t head_w = termkit::text_width(head);
  const std::string name = cut_text(full_name, max_name);
  for (const std::string& bpm : bpm_forms) {
    if (head_w + termkit::text_width(name) + termkit::text_width(bpm) <= room || bpm.empty())
      return head + name + bpm;
  }
  return head + name;
}

void draw_meters(Buffer& buf, const Deck& d, Rect r) {
  const termkit::Color own = deck_color(d.id);
  struct Bar {
    const char* label;
    float level;
    termkit::Color color;
  };
  const Bar bars[3] = {{"V", d.volume, color::WHITE}, {"L", d.vu[0], own}, {"R", d.vu[1], own}};
  const uint16_t h = r.height;
  const auto label_y = static_cast<uint16_t>(r.bottom() - 1);
  for (uint16_t i = 0; i < 3; ++i) {
    const Bar& bar = bars[i];
    const auto x = static_cast<uint16_t>(r.x + i);
    const Style style = Style{}.fg(level_color(bar.level, bar.color));
    const float scaled = bar.level * float(h - 1);
    const uint32_t filled = scaled > 0.0f ? static_cast<uint32_t>(std::min(scaled, 65535.0f)) : 0;
    for (uint32_t l = 1; l < h; ++l)
      buf.set_char(x, static_cast<uint16_t>(label_y - l), l <= filled ? U'█' : U' ', style);
    buf.set_string(x, label_y, bar.label, Style{}.fg(color::GRAY));
  }
}

std::string clock_text(uint64_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

void draw_time_line(Buffer& buf, const Deck& d, Rect r) {
  const uint64_t rate = std::max<uint32_t>(d.sample_rate, 1);
  const uint64_t left = d.total_frames > d.position ? d.total_frames - d.position : 0;
  termkit::Paragraph p;
  p.lines.emplace_back(std::vector<Span>{
      Span(clock_text(d.position / rate), Style{}.fg(deck_color(d.id)).bold()),
      Span("  /  ", Style{}.fg(color::DARK_GRAY)),
      Span(fmt::format("-{}", clock_text(left / rate)), Style{}.fg(color::WHITE)),
  });
  p.render(r, buf);
}

void draw_progress(Buffer& buf, const Deck& d, Rect r) {
  uint16_t percent = 0;
  if (d.total_frames > 0) {
    const float fraction = std::min(float(d.position) / float(d.total_frames), 1.0f);
    percent = static_cast<uint16_t>(std::clamp(std::floor(fraction * 100.0f), 0.0f, 100.0f));
  }
  termkit::Gauge g;
  g.percent = percent;
  g.gauge_style = Style{}.fg(deck_color(d.id));
  g.render(r, buf);
}

// The cutoff text and, apart, its detail (the control in percent), which is
// the first thing to go on a narrow panel.
struct CutoffText {
  std::string main, detail;
};
CutoffText cutoff_text(float c) {
  const float cc = std::clamp(c, -1.0f, 1.0f);
  if (c >= 0.02f) {
    const float f = std::clamp(20.0f * std::pow(200.0f, cc), 20.0f, 20000.0f);
    return {fmt::format("CTOF HP {:.0f}Hz", f), fmt::format(" ({:+.0f}%)", c * 100.0f)};
  }
  if (c <= -0.02f) {
    const float f = std::clamp(20000.0f * std::pow(0.006f, std::fabs(cc)), 20.0f, 20000.0f);
    return {fmt::format("CTOF LP {:.0f}Hz", f), fmt::format(" ({:+.0f}%)", c * 100.0f)};
  }
  return {"CTOF flat", ""};
}

// Two parameter texts on one row of `width`: the second starts at column
// `field` when the first leaves a gap there, else one space after the first.
// What does not fit goes whole: first the first text's detail, then the
// second text, then the first.
std::vector<Span> param_line(const std::string& first,
                             const std::string& detail,
                             Style first_style,
                             const std::string& second,
                             Style second_style,
                             size_t width,
                             size_t field) {
  const size_t second_w = termkit::text_width(second);
  for (const std::string& a : {first + detail, first}) {
    const size_t a_w = termkit::text_width(a);
    if (a_w < field && field + second_w <= width)
      return {Span(pad(a, field), first_style), Span(second, second_style)};
    if (a_w + 1 + second_w <= width)
      return {Span(a + " ", first_style), Span(second, second_style)};
  }
  for (const std::string& a : {first + detail, first}) {
    if (termkit::text_width(a) <= width)
      return {Span(a, first_style)};
  }
  return {};
}

void draw_params(Buffer& buf, const Deck& d, Rect r) {
  const size_t field = std::max<size_t>(r.width / 2, 12);
  const auto active = [](bool on) { return Style{}.fg(on ? color::YELLOW : color::GRAY); };
  termkit::Paragraph p;
  const std::string_view artist = d.artist ? std::string_view(*d.artist) : "";
  const std::string_view album = d.album ? std::string_view(*d.album) : "";
  // With fewer than three rows the sound controls come before the tags.
  if ((!artist.empty() || !album.empty()) && r.height >= 3) {
    const std::string info = album.empty() ? std::string(artist) : fmt::format("{} — {}", artist, album);
    p.lines.emplace_back(cut_text(info, r.width > 0 ? size_t(r.width - 1) : 0), Style{}.fg(color::WHITE));
  }
  p.lines.emplace_back(param_line(fmt::format("PTCH {:+.1f}st", d.pitch), "", active(std::fabs(d.pitch) > 0.05f),
                                  "TMPO " + tempo_text(d.tempo) + "×", active(!tempo_is_neutral(d.tempo)), r.width,
                                  field));
  const CutoffText cut = cutoff_text(d.cutoff);
  p.lines.emplace_back(param_line(cut.main, cut.detail, active(std::fabs(d.cutoff) >= 0.02f),
                                  fmt::format("REVB {:.0f}%", d.reverb * 100.0f), active(d.reverb > 0.01f), r.width,
                                  field));
  p.render(r, buf);
}

void draw_waveform_rows(Buffer& buf, const Deck& d, Rect r, const WaveformWindow& win) {
  if (r.width < 4 || r.height < 1) return;
  const termkit::Color own = deck_color(d.id);
  const int64_t w = r.width;
  const auto n = static_cast<int64_t>(d.peaks.size());
  const int64_t k = std::max<int64_t>(win.points_per_column, 1);
  const int64_t s = win.start;
  const int64_t ph = win.playhead;
  const uint16_t rows = r.height;
  const auto bottom_y = static_cast<uint16_t>(r.bottom() - 1);
  for (int64_t c = 0; c < w; ++c) {
    float a = 0, b = 0, cc = 0;
    const int64_t first = s + c * k;
    for (int64_t i = first; i < first + k && i < n; ++i) {
      if (i < 0) continue;
      const OverviewPoint& pt = d.peaks[size_t(i)];
      a = std::max(a, pt.low);
      b = std::max(b, pt.mid);
      cc = std::max(cc, pt.high);
    }
    const float m = std::max({a, b, cc});
    termkit::Color col = own;
    const bool named = !(a + b + cc >= 0.01f);
    if (!named) {
      const float mm = std::max(m, 0.000001f);
      const auto chan = [mm](float v) { return static_cast<uint8_t>(std::clamp(v / mm * 255.0f, 0.0f, 255.0f)); };
      col = termkit::Color::rgb(chan(a), chan(b), chan(cc));
    }
    if (c == ph) {
      col = color::WHITE;
    } else if (c > ph) {
      col = named ? color::DARK_GRAY : termkit::Color::rgb(col.r / 3, col.g / 3, col.b / 3);
    }
    const Style style = Style{}.fg(col);
    const auto x = static_cast<uint16_t>(r.x + c);
    for (uint16_t row = 0; row < rows; ++row) {
      const float top = 1.0f - float(row) / float(rows);
      const float bot = 1.0f - float(row + 1) / float(rows);
      float fill;
      if (m >= top)
        fill = 1.0f;
      else if (m <= bot)
        fill = 0.0f;
      else
        fill = (m - bot) / (top - bot);
      const auto idx = std::min<size_t>(static_cast<size_t>(std::max(fill * 8.0f, 0.0f)), 8);
      const bool head = c == ph && row == rows - 1;
      buf.set_char(x, static_cast<uint16_t>(r.y + row), head ? PLAYHEAD : BRAILLE[idx], style);
    }
  }

  if (n == 0) return;
  const int64_t window_frames = s * FRAMES_PER_POINT;
  const double col_frames = double(k * FRAMES_PER_POINT);
  // The column that shows a track frame, or -1 outside the window.
  const auto column_of = [&](uint64_t frame) -> int64_t {
    const double x = double(int64_t(frame) - window_frames) / col_frames;
    return x >= 0 && x < double(w) ? static_cast<int64_t>(x) : -1;
  };
  const auto first = std::lower_bound(d.beats.begin(), d.beats.end(), uint64_t(std::max<int64_t>(window_frames, 0)));
  const auto last =
      std::lower_bound(first, d.beats.end(), uint64_t(std::max<int64_t>(window_frames + w * k * FRAMES_PER_POINT, 0)));
  // Beats first, then bar lines over them: a column that holds both shows the
  // bar. The playhead stays visible over either.
  for (const bool bars : {false, true}) {
    for (auto it = first; it != last; ++it) {
      const bool is_bar = size_t(it - d.beats.begin()) % BEATS_PER_BAR == 0;
      const int64_t col = column_of(*it);
      if (is_bar != bars || col < 0 || col == ph)
        continue;
      buf.set_char(static_cast<uint16_t>(r.x + col), bottom_y, is_bar ? BAR_MARK : BEAT_MARK,
                   is_bar ? Style{}.fg(color::WHITE).bold() : Style{}.fg(color::WHITE));
    }
  }
  // The cue, then the hot cues over it by their numbers (a hot cue is what
  // the DJ presses by number, so its digit wins a shared column).
  const auto flag = [&](uint64_t frame, char32_t mark) {
    const int64_t col = column_of(frame);
    if (col >= 0 && !(col == ph && rows == 1))
      buf.set_char(static_cast<uint16_t>(r.x + col), r.y, mark, Style{}.fg(own).bold());
  };
  if (d.cue)
    flag(*d.cue, CUE_MARK);
  for (size_t k = 0; k < d.hot_cues.size(); ++k)
    if (d.hot_cues[k])
      flag(*d.hot_cues[k], static_cast<char32_t>(U'1' + k));
}

// The volume, then SyncPlay's "BASS CUT" while it lasts, then the deck's
// note, each only when it fits whole (a long note is cut with "…").
void draw_volume(Buffer& buf, const Deck& d, Rect r) {
  const float scaled = d.volume * 100.0f;
  const auto v = static_cast<uint32_t>(scaled >= 0.0f ? std::min(scaled, 65535.0f) : 0.0f);
  std::vector<Span> spans;
  size_t left = r.width;
  const auto add = [&](std::string text, Style style) {
    const size_t w = termkit::text_width(text);
    if (w > left)
      return false;
    left -= w;
    spans.emplace_back(std::move(text), style);
    return true;
  };
  if (!add(fmt::format("VOL {:3}%", v), Style{}.fg(v >= 11 ? color::WHITE : color::GRAY)))
    return;
  if (d.bass_cut)
    add("  BASS CUT", Style{}.fg(color::RED).bold());
  constexpr size_t MIN_NOTE = 8;  // a note cut shorter than this says nothing
  if (!d.note.empty() && left >= 2 + MIN_NOTE)
    add("  " + cut_text(d.note, left - 2), Style{}.fg(d.note_is_error ? color::RED : color::YELLOW));
  termkit::Paragraph p;
  p.lines.emplace_back(std::move(spans));
  p.render(r, buf);
}

void draw_deck(Buffer& buf, const Deck& d, Rect area, bool focused, bool is_master) {
  termkit::Block block;
  block.title = Line(deck_title(d, area.width, is_master));
  block.border_style = focused ? Style{}.fg(deck_color(d.id)).bold() : Style{}.fg(color::DARK_GRAY).bold(false);
  block.render(area, buf);
  if (area.width < 2 || area.height < 2) return;
  const Rect inner = block.inner(area);
  if (inner.height < 4) return;

  Rect content = inner;
  if (inner.width >= 8) {
    Rect cols[2];
    termkit::Layout::horizontal({termkit::Length(3), termkit::Min(1)}).split_into(inner, cols);
    if (cols[0].width >= 3 && cols[0].height >= 1) draw_meters(buf, d, cols[0]);
    content = cols[1];
  }
  const int h = content.height;
  const int wave = std::min(std::max(h - 5, 0), std::max(h / 2, 4));
  const int params = std::max(h - wave - 3, 2);
  Rect rows[5];
  termkit::Layout::vertical({termkit::Length(1), termkit::Length(1), termkit::Length(uint16_t(params)),
                             termkit::Length(uint16_t(wave)), termkit::Length(1)})
      .split_into(content, rows);
  draw_time_line(buf, d, rows[0]);
  draw_progress(buf, d, rows[1]);
  if (rows[2].height >= 1) draw_params(buf, d, rows[2]);
  draw_waveform(buf, d, rows[3], waveform_window(d.position, d.sample_rate, rows[3].width));
  draw_volume(buf, d, rows[4]);
}

// A piece of a line shown whole or not at all. When the line is too narrow,
// fields go lowest `keep` first (the later one first among equals).
struct Field {
  std::vector<Span> spans;
  int keep;
};

Line fit_fields(std::vector<Field> fields, size_t width) {
  for (;;) {
    size_t total = 0;
    for (const Field& f : fields)
      total += spans_width(f.spans);
    if (total <= width || fields.empty())
      break;
    auto drop = fields.begin();
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (it->keep <= drop->keep)
        drop = it;
    fields.erase(drop);
  }
  std::vector<Span> spans;
  for (Field& f : fields)
    for (Span& sp : f.spans)
      spans.push_back(std::move(sp));
  // A field that follows another leads with a gap; first in line, one space is enough.
  if (!spans.empty() && spans.front().text.starts_with("  "))
    spans.front().text.erase(0, 1);
  return Line(std::move(spans));
}

Line title_bar(std::string_view sound_note, size_t width) {
  std::vector<Field> fields;
  fields.push_back({{Span(" ♫ tavrin  ", Style{}.fg(color::CYAN).bold())}, 10});
  if (!sound_note.empty())
    fields.push_back({{Span(fmt::format("{}  ", sound_note), Style{}.fg(color::RED).bold())}, 9});
  fields.push_back({{Span(fmt::format("OSC :{} → :{}  ", OSC_IN_PORT, OSC_OUT_PORT), Style{}.fg(color::GRAY))}, 2});
  fields.push_back(
      {{Span("in-proc DSP: rubberband(pitch+tempo) → biquad(cutoff) → schroeder(reverb)", Style{}.fg(color::GRAY))},
       1});
  return fit_fields(std::move(fields), width);
}

Span key_span(const char* key) {
  return Span(fmt::format("[{}] ", key), Style{}.fg(color::WHITE).bold());
}
Span label_span(const char* text) {
  return Span(text, Style{}.fg(color::GRAY));
}
Field key_field(const char* label, std::initializer_list<const char*> keys, int keep) {
  Field f{{label_span(label)}, keep};
  for (const char* k : keys)
    f.spans.push_back(key_span(k));
  return f;
}

// The two help lines; on a narrow screen the least needed keys go first.
std::vector<Line> help_lines(size_t width) {
  std::vector<Field> one{
      key_field(" Focus: ", {"a", "s", "z", "x"}, 5),
      key_field("  Load: ", {"Shift+A/S/Z/X"}, 9),
      key_field("  Play/Pause: ", {"Space"}, 10),
      key_field("  No sync: ", {"P"}, 8),
      key_field("  Stop: ", {"Enter"}, 6),
      key_field("  Seek: ", {"←/→"}, 4),
      key_field("  Quit: ", {"q"}, 7),
  };
  Field cue = key_field("  Cue: ", {"c"}, 3);
  cue.spans.emplace_back("set ");
  cue.spans.push_back(key_span("v"));
  cue.spans.emplace_back("goto");
  std::vector<Field> two{
      key_field(" Fader: ", {"↑/↓"}, 9),      key_field("  Pitch: ", {"[/]"}, 7),
      key_field("  Tempo: ", {",/."}, 8),     key_field("  Fine tempo: ", {"</>"}, 2),
      key_field("  Reset tempo: ", {"r"}, 1), key_field("  Cutoff: ", {"-/="}, 6),
      key_field("  Reverb: ", {"o/p"}, 5),    std::move(cue),
  };
  // Last to come and first to go on a narrow screen.
  Field hot = key_field("   Hot cue: ", {"1-4"}, 0);
  hot.spans.push_back(key_span("!@#$"));
  hot.spans.emplace_back("clear ");
  two.push_back(std::move(hot));
  two.push_back(key_field("  Nudge: ", {"{/}"}, 0));
  two.push_back(key_field("  Sync cue: ", {"b"}, 0));
  return {fit_fields(std::move(one), width), fit_fields(std::move(two), width)};
}

}  // namespace

WaveformWindow waveform_window(uint64_t position, uint32_t sample_rate, uint16_t width) {
  const double rate = std::max<uint32_t>(sample_rate, 1);
  const double bin = double(FRAMES_PER_POINT) / rate;  // seconds per overview point
  const double w = std::max<uint16_t>(width, 1);
  const int64_t k = std::max<int64_t>(static_cast<int64_t>(std::round(WAVEFORM_WINDOW_S / bin / w)), 1);
  const double pos = double(position) / rate;
  const double t0 = std::max(pos - double(k) * bin * w / 2.0, 0.0);
  int64_t s = static_cast<int64_t>(std::floor(t0 / bin));
  s -= s % k;
  const auto ph = static_cast<int64_t>(std::floor(std::clamp((pos - double(s) * bin) / (double(k) * bin), 0.0, w)));
  return WaveformWindow{k, s, ph};
}

void draw_waveform(Buffer& buf, const Deck& deck, Rect area, const WaveformWindow& window) {
  area = area.intersection(buf.area());
  draw_waveform_rows(buf, deck, area, window);
}

termkit::Color deck_color(DeckId id) {
  switch (id) {
    case DeckId::A: return color::CYAN;
    case DeckId::Z: return color::MAGENTA;
    case DeckId::S: return color::GREEN;
    case DeckId::X: return color::YELLOW;
  }
  return color::WHITE;
}

std::string cut_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(termkit::cut_utf8(text, max_bytes > 0 ? max_bytes - 1 : 0));
  out += "…";
  return out;
}

// Rather than a screen with decks silently missing.
void draw_too_small(Buffer& buf, Rect area) {
  const std::string lines[] = {
      "terminal too small",
      fmt::format("{}x{}, need {}x{}", area.width, area.height, MIN_SCREEN_WIDTH, MIN_SCREEN_HEIGHT),
  };
  const uint16_t top = area.height > 2 ? static_cast<uint16_t>(area.y + (area.height - 2) / 2) : area.y;
  for (uint16_t i = 0; i < 2 && top + i < area.y + area.height; ++i) {
    const auto len = static_cast<uint16_t>(std::min<size_t>(lines[i].size(), area.width));
    const auto x = static_cast<uint16_t>(area.x + (area.width - len) / 2);
    buf.set_stringn(x, static_cast<uint16_t>(top + i), lines[i], area.width, Style{}.fg(color::YELLOW).bold());
  }
}

void draw_base(Buffer& buf,
               const std::array<Deck, DECK_COUNT>& decks,
               size_t focused,
               std::optional<DeckId> master,
               Rect area,
               std::string_view sound_note) {
  area = area.intersection(buf.area());
  if (area.is_empty()) return;
  if (area.width < MIN_SCREEN_WIDTH || area.height < MIN_SCREEN_HEIGHT) {
    draw_too_small(buf, area);
    return;
  }
  Rect parts[3];
  termkit::Layout::vertical({termkit::Length(1), termkit::Min(1), termkit::Length(3)}).split_into(area, parts);

  termkit::Paragraph title;
  title.lines.push_back(title_bar(sound_note, parts[0].width));
  title.render(parts[0], buf);

  // The grid follows the keyboard: a s on top, z x below.
  Rect halves[2];
  termkit::Layout::vertical({termkit::Percentage(50), termkit::Percentage(50)}).split_into(parts[1], halves);
  constexpr size_t GRID[2][2] = {{0, 2}, {1, 3}};
  for (size_t row = 0; row < 2; ++row) {
    Rect cells[2];
    termkit::Layout::horizontal({termkit::Percentage(50), termkit::Percentage(50)}).split_into(halves[row], cells);
    for (size_t col = 0; col < 2; ++col) {
      const size_t i = GRID[row][col];
      if (i >= decks.size()) continue;
      draw_deck(buf, decks[i], cells[col], i == focused, master && index_of(*master) == i);
    }
  }

  termkit::Paragraph help;
  help.block = termkit::Block{}.with_borders(termkit::TOP).with_border_style(Style{}.fg(color::DARK_GRAY));
  help.lines = help_lines(parts[2].width);
  help.render(parts[2], buf);
}

}  // namespace tavrin
