/*
 * Keys change a text buffer and an index into it, and each change is redrawn on the screen from
 * the first altered character on. Positions are cell numbers counted from zero, 80 to a row, so
 * wrapping needs no special case until place() turns a number back into a row and column. When a
 * redraw scrolls the screen, the stored start moves up with it, so later redraws still hit the
 * right cells.
 */
#include "console/line_editor.hpp"

namespace zepmorl {

namespace {
constexpr long row_cells = Screen::columns;

bool is_typed_character(Key key) {
  return !key.is_special() && (key.ch >= 0x20 || key.ch == ascii::tab);
}
}  // namespace

LineEditor::LineEditor(Screen& screen, Echo echo) : screen_(screen), drawing_(echo == Echo::as_typed) {
  const Position at = screen.cursor();
  // At row 3, column 81 this gives 2 * 80 + 80 = 240, the first cell of row 4, where the first
  // character will land.
  start_ = (at.row - 1) * row_cells + (at.column - 1);
  start_pending_ = at.column > Screen::columns;
}

LineEditor::Outcome LineEditor::feed(Key key) {
  if (!key.is_special()) {
    switch (key.ch) {
      case ascii::enter:
        draw_whole();
        screen_.line_end();
        return Outcome::entered;
      case ascii::ctrl_c:
        draw_whole();
        return Outcome::broken;
      case ascii::backspace:
        if (cursor_ == 0) return Outcome::refused;
        --cursor_;
        erase(cursor_, 1);
        return Outcome::editing;
      case ascii::esc:
        erase(0, text_.size());
        return Outcome::editing;
      default:
        if (!is_typed_character(key)) return Outcome::refused;
        // A full line still takes characters typed over existing ones, since those do not lengthen
        // it.
        if (text_.size() >= max_length && (insert_ || cursor_ == text_.size())) return Outcome::refused;
        type(key.ch);
        return Outcome::editing;
    }
  }
  switch (key.scan) {
    case scan::left:
      if (cursor_ > 0) --cursor_;
      break;
    case scan::right:
      if (cursor_ < text_.size()) ++cursor_;
      break;
    case scan::home:
      cursor_ = 0;
      break;
    case scan::end:
      cursor_ = text_.size();
      break;
    case scan::insert:
      insert_ = !insert_;
      break;
    case scan::del:
      if (cursor_ < text_.size()) erase(cursor_, 1);
      break;
    default:
      return Outcome::refused;
  }
  place_cursor();
  return Outcome::editing;
}

void LineEditor::type(std::uint8_t ch) {
  const std::size_t at = cursor_;
  if (insert_ || at == text_.size())
    text_.insert(at, 1, static_cast<char>(ch));
  else
    text_[at] = static_cast<char>(ch);
  ++cursor_;
  redraw_from(at, 0);
}

void LineEditor::erase(std::size_t at, std::size_t count) {
  text_.erase(at, count);
  cursor_ = at;
  redraw_from(at, count);
}

// Does nothing when the line was echoed as typed, so Enter and Ctrl+C can call it either way.
void LineEditor::draw_whole() {
  if (drawing_) return;
  drawing_ = true;
  cursor_ = text_.size();
  redraw_from(0, 0);
}

void LineEditor::redraw_from(std::size_t index, std::size_t blanks_after) {
  if (!drawing_) return;
  place(start_ + static_cast<long>(index), false);
  const unsigned long scrolls_before = screen_.scrolls();
  for (std::size_t i = index; i < text_.size(); ++i) screen_.put(static_cast<std::uint8_t>(text_[i]));
  // Spaces cover the cells that removed characters leave at the line's old end.
  for (std::size_t i = 0; i < blanks_after; ++i) screen_.put(0x20);
  // A line that grows past the bottom row scrolls the screen, and its start with it.
  const auto scrolled = static_cast<long>(screen_.scrolls() - scrolls_before);
  if (scrolled > 0) {
    // One scroll takes a start of 1850 to 1770, the same column one row higher.
    start_ -= scrolled * row_cells;
    start_pending_ = false;
  }
  place_cursor();
}

void LineEditor::move_to_end() {
  cursor_ = text_.size();
  place_cursor();
}

void LineEditor::place_cursor() {
  if (!drawing_) return;
  place(start_ + static_cast<long>(cursor_), cursor_ == text_.size());
}

// A cell that starts a row holds the cursor at the end of the row before when
// nothing has been written there yet, as a write that filled that row leaves it.
void LineEditor::place(long linear, bool at_end) {
  const bool row_start = linear % row_cells == 0 && linear > 0;
  // An empty line that began at column 1 keeps its cursor there, not at the end of the row above.
  const bool past_written = at_end && (linear != start_ || start_pending_);
  // Cell 1920 would be row 25, outside the scrolling view, so the cursor waits past the end of row
  // 24 and the next character scrolls.
  if (row_start && (past_written || linear / row_cells >= Screen::text_view_rows)) {
    screen_.move_past_row_end(static_cast<int>(linear / row_cells));
    return;
  }
  screen_.move_cursor(static_cast<int>(linear / row_cells) + 1, static_cast<int>(linear % row_cells) + 1);
}

std::optional<std::string> text_item(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  // A blank line is a valid, empty item, not one to redo.
  if (i == std::string_view::npos) return std::string();
  line.remove_prefix(i);
  if (line.front() == '"') {
    line.remove_prefix(1);
    const std::size_t close = line.find('"');
    if (close == std::string_view::npos) return std::string(line);
    if (line.find_first_not_of(" \t", close + 1) != std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, close));
  }
  if (line.find(',') != std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, line.find_last_not_of(' ') + 1));
}

}  // namespace zepmorl
