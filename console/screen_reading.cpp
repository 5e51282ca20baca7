#include "console/screen_reading.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "console/cp437.hpp"

namespace zepmorl {

namespace {

constexpr std::string_view page_language = "en";
constexpr std::string_view mailbox_language = "nl";

// Box lines, shades and blocks draw pictures, not words.
bool is_drawing(std::uint8_t glyph) { return (glyph >= 0xB0 && glyph <= 0xDF) || glyph == 0xFE; }

bool is_word_character(std::uint8_t glyph) {
  return (glyph >= '0' && glyph <= '9') || (glyph >= 'A' && glyph <= 'Z') || (glyph >= 'a' && glyph <= 'z') ||
         (glyph >= 0x80 && glyph <= 0xA5) || (glyph >= 0xE0 && glyph <= 0xEB);
}

// Columns first..last of a row as words: drawings and runs of blanks become one
// blank, none at either end; empty when nothing there is a word.
std::string words_of(const Screen& screen, int row, int first = 1, int last = Screen::columns) {
  std::string cp;
  bool any_word = false;
  for (int column = first; column <= last; ++column) {
    std::uint8_t glyph = screen.at(row, column).glyph;
    if (is_drawing(glyph) || glyph == 0x00 || glyph == 0xFF) glyph = ' ';
    any_word = any_word || is_word_character(glyph);
    if (glyph == ' ' && (cp.empty() || cp.back() == ' ')) continue;
    cp += static_cast<char>(glyph);
  }
  if (!any_word) return {};
  while (!cp.empty() && cp.back() == ' ') cp.pop_back();
  return cp437::to_utf8(cp);
}

// On the host's text screen the rows above the channel bar show the link: the
// mailbox talks Dutch there, except in the headers of the monitored frames
// (which name their control field) and in the host's own notices (light cyan).
std::string_view language_of(const Screen& screen, int row, std::string_view text) {
  constexpr int channel_bar_row = 17;
  constexpr std::uint8_t notice_color = 11;
  if (screen.mode() != 0 || row >= channel_bar_row) return page_language;
  if (text.find(" ctl ") != std::string_view::npos) return page_language;
  for (int column = 1; column <= Screen::columns; ++column) {
    const Cell& cell = screen.at(row, column);
    if (cell.glyph != ' ') return cell.fg == notice_color ? page_language : mailbox_language;
  }
  return page_language;
}

int offset_from(Position start, Position at) {
  return (at.row - start.row) * Screen::columns + (at.column - start.column);
}

}  // namespace

void ScreenReading::follow_scrolls(const Screen& screen) {
  const unsigned long scrolled = screen.scrolls() - scrolls_;
  scrolls_ = screen.scrolls();
  if (scrolled == 0) return;
  // The text view scrolls; the row below it stays.
  const int by = static_cast<int>(std::min<unsigned long>(scrolled, Screen::text_view_rows));
  const auto view_end = said_.begin() + Screen::text_view_rows;
  std::rotate(said_.begin(), said_.begin() + by, view_end);
  std::fill(view_end - by, view_end, std::string());
  if (field_) {
    field_->row -= by;
    if (field_->row < 1) field_->row = 1, field_->column = 1;
    // What scrolled was the answer growing past the bottom row, wherever the
    // caret stands in it (an insert pushes its end down).
    last_answer_row_ = Screen::text_view_rows;
  }
}

ScreenNews ScreenReading::look(const Screen& screen) {
  ScreenNews news;
  follow_scrolls(screen);

  std::optional<SpokenLine> new_question;
  if (!screen.cursor_visible()) {
    field_.reset();
  } else if (!field_ || answer_entered_) {
    // The cursor stands where the prompt's question ends and the answer begins.
    field_ = screen.cursor();
    last_answer_row_ = field_->row;
    std::string question = words_of(screen, field_->row, 1, field_->column - 1);
    if (!question.empty()) new_question = SpokenLine{question, std::string(language_of(screen, field_->row, question))};
    said_[static_cast<std::size_t>(field_->row - 1)] = std::move(question);
  }
  answer_entered_ = false;

  if (field_) last_answer_row_ = std::min(Screen::rows, std::max(last_answer_row_, screen.cursor().row));
  for (int row = 1; row <= Screen::rows; ++row) {
    if (field_ && row >= field_->row && row <= last_answer_row_) continue;  // the answer is read as the field's value
    std::string text = words_of(screen, row);
    std::string& said = said_[static_cast<std::size_t>(row - 1)];
    if (text == said) continue;
    if (!text.empty()) {
      // A line that grew says only what it gained, as letters typed one by one.
      std::string_view news_text = text;
      if (!said.empty() && text.starts_with(said)) news_text.remove_prefix(said.size());
      while (news_text.starts_with(' ')) news_text.remove_prefix(1);
      news.lines.push_back({std::string(news_text), std::string(language_of(screen, row, text))});
    }
    said = std::move(text);
  }

  // Below whatever the rows above it gained, such as the answer to the prompt before.
  if (new_question) news.lines.push_back(std::move(*new_question));
  if (field_) {
    std::string answer;
    for (int row = field_->row; row <= last_answer_row_; ++row)
      for (int column = row == field_->row ? field_->column : 1; column <= Screen::columns; ++column)
        answer += static_cast<char>(screen.at(row, column).glyph);
    while (!answer.empty() && answer.back() == ' ') answer.pop_back();
    const int caret = std::clamp(offset_from(*field_, screen.cursor()), 0, static_cast<int>(answer.size()));
    const std::string question = said_[static_cast<std::size_t>(field_->row - 1)];
    news.prompt = PromptReading{question, cp437::to_utf8(answer), caret};
  }
  return news;
}

}  // namespace zepmorl
