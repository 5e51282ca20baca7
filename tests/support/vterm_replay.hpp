#pragma once
// A terminal for tests: bytes fed into a libvterm screen, cells read back as a
// person would see them. It starts as the terminal device leaves a real one:
// UTF-8, autowrap off. Its default colours are odd on purpose, so that a cell
// left in a default colour does not pass for black. Its sixteen colours are
// the PC's own and bold brightens the eight dark ones, as on the Linux console.

#include <vterm.h>

#include <stdexcept>
#include <string_view>

#include "console/screen.hpp"
#include "terminal/colors.hpp"

namespace zepmorl::testing {

struct VtermCell {
  char32_t ch = U' ';  // an erased cell reads as a space
  Rgb fg, bg;
  // The palette entry a colour was given as; -1 when it came as RGB.
  int fg_index = -1, bg_index = -1;
  bool blink = false;
};

class VtermReplay {
 public:
  static constexpr Rgb default_fg{0x12, 0x34, 0x56};
  static constexpr Rgb default_bg{0x65, 0x43, 0x21};

  VtermReplay(int rows, int columns) : rows_(rows), columns_(columns), vt_(vterm_new(rows, columns)) {
    if (!vt_) throw std::runtime_error("vterm_new failed");
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = &VtermReplay::on_termprop;
    callbacks_.sb_pushline = &VtermReplay::on_pushline;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
    VTermColor fg, bg;
    vterm_color_rgb(&fg, default_fg.r, default_fg.g, default_fg.b);
    vterm_color_rgb(&bg, default_bg.r, default_bg.g, default_bg.b);
    VTermState* state = vterm_obtain_state(vt_);
    vterm_state_set_default_colors(state, &fg, &bg);
    for (int pc = 0; pc < 16; ++pc) {
      const Rgb c = standard_colors[static_cast<std::size_t>(pc)];
      VTermColor entry;
      vterm_color_rgb(&entry, c.r, c.g, c.b);
      vterm_state_set_palette_color(state, ansi_number(pc & 7) + (pc & 8), &entry);
    }
    vterm_state_set_bold_highbright(state, 1);
    feed("\x1b[?7l");
  }
  ~VtermReplay() { vterm_free(vt_); }
  VtermReplay(const VtermReplay&) = delete;
  VtermReplay& operator=(const VtermReplay&) = delete;

  void feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
  }

  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // row and column count from 1.
  VtermCell cell(int row, int column) const {
    VTermScreenCell raw{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &raw);
    const int fg_index = VTERM_COLOR_IS_INDEXED(&raw.fg) ? raw.fg.indexed.idx : -1;
    const int bg_index = VTERM_COLOR_IS_INDEXED(&raw.bg) ? raw.bg.indexed.idx : -1;
    vterm_screen_convert_color_to_rgb(screen_, &raw.fg);
    vterm_screen_convert_color_to_rgb(screen_, &raw.bg);
    VtermCell cell;
    cell.ch = raw.chars[0] == 0 ? U' ' : static_cast<char32_t>(raw.chars[0]);
    cell.fg = {raw.fg.rgb.red, raw.fg.rgb.green, raw.fg.rgb.blue};
    cell.bg = {raw.bg.rgb.red, raw.bg.rgb.green, raw.bg.rgb.blue};
    cell.fg_index = fg_index;
    cell.bg_index = bg_index;
    cell.blink = raw.attrs.blink != 0;
    return cell;
  }

  // From 1, as the terminal reports it.
  Position cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row + 1, pos.col + 1};
  }
  bool cursor_visible() const { return cursor_visible_; }
  // Lines that went off the top: a terminal that scrolled.
  int scrolled_lines() const { return scrolled_lines_; }

 private:
  static int on_termprop(VTermProp prop, VTermValue* value, void* self) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<VtermReplay*>(self)->cursor_visible_ = value->boolean != 0;
    return 1;
  }
  static int on_pushline(int, const VTermScreenCell*, void* self) {
    ++static_cast<VtermReplay*>(self)->scrolled_lines_;
    return 1;
  }

  int rows_, columns_;
  VTerm* vt_;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  bool cursor_visible_ = true;
  int scrolled_lines_ = 0;
};

}  // namespace zepmorl::testing
