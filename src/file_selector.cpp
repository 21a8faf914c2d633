/*
 * Runs a modal track picker: keys edit a query or move a selection, and render() paints the result
 * as a popup. Every change to the query or the index ends in narrow(), which rewrites filtered_, a
 * list of indices into all_files_, and puts the selection back at the top. Because rows are
 * indices, all_files_, search_ and filtered_ must change together. handle_key() only reports a
 * choice through SelectorAction; render() also writes list_state_, fitting selection and scroll to
 * the visible rows.
 */
#include "file_selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "termkit/layout.h"
#include "utf8.h"

namespace tavrin {
namespace {

constexpr uint8_t RESCAN_KEY = 5;  // F5
constexpr uint16_t POPUP_MARGIN_PERCENT = 15;
constexpr uint16_t POPUP_PERCENT = 70;
constexpr uint16_t SEARCH_BOX_ROWS = 3;

// The middle of a 15/70/15 split, top to bottom and then left to right.
termkit::Rect popup_area(termkit::Rect screen) {
  using termkit::Percentage;
  const auto rows = termkit::Layout::vertical(
                        {Percentage(POPUP_MARGIN_PERCENT), Percentage(POPUP_PERCENT), Percentage(POPUP_MARGIN_PERCENT)})
                        .split(screen);
  return termkit::Layout::horizontal(
             {Percentage(POPUP_MARGIN_PERCENT), Percentage(POPUP_PERCENT), Percentage(POPUP_MARGIN_PERCENT)})
      .split(rows[1])[1];
}

// Drops a whole UTF-8 character, so no partial sequence is left behind: it steps back over
// continuation bytes (10xxxxxx) to the lead byte and erases from there. For "é", bytes C3 A9, it
// skips A9 and both go.
void pop_last_char(std::string& s) {
  if (s.empty())
    return;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
    --i;
  s.erase(i);
}

// Ctrl+W: the spaces before the cursor, then the word before them.
void pop_last_word(std::string& s) {
  // From "deep house  " the two spaces go first, then "house", leaving "deep " with its space.
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  while (!s.empty() && s.back() != ' ')
    pop_last_char(s);
}

// Surrogates and values past U+10FFFF have no UTF-8 form, so they must not reach utf8::append().
bool is_scalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

}  // namespace

RowText row_text(std::string_view path) {
  // Trailing separators and "." components name no file of their own.
  std::string_view p = path;
  // Loops because removing one kind of tail can expose the other: "/music/a.mp3/./" loses "/",
  // then "/.", and ends as "/music/a.mp3". The size test in the inner loop lets a lone "/"
  // survive.
  for (;;) {
    while (p.size() > 1 && p.back() == '/')
      p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.")
      p.remove_suffix(2);
    else
      break;
  }
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view parent;
  if (slash != std::string_view::npos) {
    parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
      parent.remove_suffix(1);
    // A file directly under the root, such as "/a.mp3", has its only slash at 0 and so an empty
    // prefix here.
    if (parent.empty())
      parent = "/";
  }
  const bool has_name = !name.empty() && name != "." && name != ".." && name != "/";
  RowText row;
  // Bytes that are not UTF-8 show as U+FFFD; the path itself stays as it is.
  row.name = has_name ? utf8::lossy(name) : "?";
  // Without a name the parent stays empty too, so "/" shows as "?" alone.
  if (has_name)
    row.parent = utf8::lossy(parent);
  return row;
}

FileSelector FileSelector::open(DeckId target, std::filesystem::path root) {
  // Must come before root is moved from in the next statement.
  PathList index = load_index(root);
  return FileSelector(target, std::move(root), std::move(index));
}

// all_files_ is declared ahead of search_, so it is already filled when search_ is built from it.
FileSelector::FileSelector(DeckId target, std::filesystem::path root, PathList index)
    : target_(target), root_(std::move(root)), all_files_(std::move(index)), search_(all_files_) {
  narrow();
}

PathList FileSelector::filtered() const {
  PathList out;
  out.reserve(filtered_.size());
  for (size_t i : filtered_)
    out.push_back(all_files_[i]);
  return out;
}

void FileSelector::narrow() {
  search_.filter(query_, filtered_);
  // An empty result leaves no selection, which is why Enter tests selected before it looks up a
  // row.
  list_state_.select(filtered_.empty() ? std::nullopt : std::optional<size_t>(0));
  list_state_.offset = 0;
}

// A valid cache is otherwise kept for ever, so F5 is the way to pick up
// tracks added since it was written. The search text stays.
void FileSelector::rescan() {
  all_files_ = rescan_index(root_);
  // filtered_ still holds indices into the old list until narrow() has run, so no row may be read
  // in between.
  search_ = SearchTexts(all_files_);
  narrow();
}

SelectorAction FileSelector::handle_key(const termkit::KeyEvent& key) {
  using termkit::Key;
  const size_t n = filtered_.size();
  if (asking_) {
    asking_ = false;
    if (key.key == Key::Esc)
      return {};
    if (key.key == Key::Enter) {
      SelectorAction action{.close = true, .load = std::nullopt, .confirmed = true};
      if (list_state_.selected && *list_state_.selected < n)
        action.load = std::filesystem::path(filtered_at(*list_state_.selected));
      return action;
    }
  }
  switch (key.key) {
    case Key::Esc:
      return {.close = true, .load = std::nullopt};
    case Key::Enter: {
      SelectorAction action{.close = true, .load = std::nullopt};
      // When no row matches, Enter still closes the selector but load stays unset.
      if (list_state_.selected && *list_state_.selected < n)
        action.load = std::filesystem::path(filtered_at(*list_state_.selected));
      return action;
    }
    case Key::Up:
      if (n > 0) {
        const size_t sel = list_state_.selected.value_or(0);
        // Wraps from the first row to the last, and a selection past the end lands on the last row
        // too. With n = 5, 0 gives 4 and 3 gives 2.
        list_state_.selected = sel == 0 || sel > n - 1 ? n - 1 : sel - 1;
      }
      break;
    case Key::Down:
      if (n > 0) {
        const auto sel = list_state_.selected;
        list_state_.selected = !sel || *sel + 1 >= n ? 0 : *sel + 1;
      }
      break;
    case Key::Backspace:
      pop_last_char(query_);
      narrow();
      break;
    case Key::Char:
      if (key.mods & termkit::MOD_CTRL) {
        // The line-editing keys of a shell: Ctrl+U clears, Ctrl+W drops a word.
        if (key.ch == U'u')
          query_.clear();
        else if (key.ch == U'w')
          pop_last_word(query_);
        else
          break;
        narrow();
      } else if (!(key.mods & termkit::MOD_ALT) && is_scalar(key.ch)) {
        utf8::append(query_, key.ch);
        narrow();
      }
      break;
    case Key::F:
      if (key.f_num == RESCAN_KEY)
        rescan();
      break;
    default:
      break;
  }
  return {};
}

void FileSelector::render(termkit::Buffer& buf, termkit::Rect screen) {
  using namespace termkit;
  const Rect popup = popup_area(screen);
  Clear{}.render(popup, buf);

  Block frame;
  frame.with_title(Line(fmt::format(" Load track \u2192 Deck {} ", deck_letter(target_))))
      .with_style(Style{}.fg(color::CYAN));
  frame.render(popup, buf);
  const Rect inner = frame.inner(popup);
  const auto parts = Layout::vertical({Length(SEARCH_BOX_ROWS), Min(1)}).split(inner);

  Paragraph search;
  if (asking_)
    search.lines.emplace_back(fmt::format(" Deck {} is playing: Enter to replace, Esc to keep", deck_letter(target_)),
                              Style{}.fg(color::YELLOW).bold());
  else
    search.lines.emplace_back(fmt::format(" {}\u258C", query_));
  // The box repeats the popup's base so that its title, drawn from the box's
  // own style rather than the border's, stays Cyan too.
  search.block = Block{}
                     .with_title(Line(" Search "))
                     .with_style(Style{}.fg(color::CYAN))
                     .with_border_style(Style{}.fg(color::YELLOW));
  search.render(parts[0], buf);

  const Block list_block = Block{}.with_borders(LEFT | RIGHT | BOTTOM);
  const Rect rows_area = list_block.inner(parts[1]).intersection(buf.area());
  const size_t height = rows_area.height;

  // Correct the state over the whole list, then build rows for the visible
  // window only: an index can hold 100,000 paths and this runs every frame.
  const size_t n = filtered_.size();
  if (n == 0) {
    list_state_.select(std::nullopt);
  } else {
    if (list_state_.selected && *list_state_.selected >= n)
      list_state_.selected = n - 1;
    list_state_.offset = std::min(list_state_.offset, n - 1);
    // Scrolls just enough to show the selection: with height 10 and offset 0, row 12 gives offset
    // 3, so rows 3 to 12 are built. Height 0 is left out because the sum would put the offset past
    // the selection.
    if (list_state_.selected && height > 0) {
      const size_t sel = *list_state_.selected;
      if (sel < list_state_.offset)
        list_state_.offset = sel;
      else if (sel >= list_state_.offset + height)
        list_state_.offset = sel + 1 - height;
    }
  }

  List list;
  list.block = list_block;
  list.highlight_style = Style{}.bg(color::DARK_GRAY).bold();
  const size_t first = list_state_.offset;
  // narrow() leaves the offset at 0 for an empty list and the clamp above holds it below n
  // otherwise, so last - first cannot wrap.
  const size_t last = std::min(n, first + height);
  list.items.reserve(last - first);
  for (size_t row = first; row < last; ++row) {
    RowText text = row_text(filtered_at(row));
    list.items.emplace_back(std::vector<Span>{Span(std::move(text.name), Style{}.fg(color::WHITE)),
                                              Span(fmt::format("  {}", text.parent), Style{}.fg(color::GRAY))});
  }
  // The widget gets only the visible rows, so its selection counts from first: row 12 with first
  // at 3 becomes 9.
  ListState window;
  if (list_state_.selected && *list_state_.selected >= first && *list_state_.selected < last)
    window.selected = *list_state_.selected - first;
  list.render(parts[1], buf, window);
  // An empty list says why it is empty.
  if (n == 0 && height > 0 && !all_files_.empty())
    buf.set_stringn(rows_area.x, rows_area.y, " no match", rows_area.width, Style{}.fg(color::GRAY));
  else if (n == 0 && height > 0)
    buf.set_stringn(rows_area.x, rows_area.y, " no audio files here", rows_area.width, Style{}.fg(color::GRAY));
}

}  // namespace tavrin
