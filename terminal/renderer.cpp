#include "terminal/renderer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console/cp437.hpp"

namespace zepmorl {

bool is_blank_glyph(std::uint8_t glyph) { return glyph == 0x00 || glyph == 0x20 || glyph == 0xFF; }

std::size_t glyph_bytes(std::uint8_t glyph) {
  if (is_blank_glyph(glyph)) return 1;
  const char32_t c = cp437::to_unicode(glyph);
  return c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
}

namespace {

// What a cell holds that no drawing put there: after an erase on a terminal
// whose erase takes its own default background.
constexpr std::uint32_t unknown_ink = 0xFFFFFFFF;
// No cursor move costs more than this many bytes, so a longer bridge never pays.
constexpr int longest_bridge = 9;

int digits(int n) {
  int d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// The size of ESC [ n final, n left out when it is the default 1.
std::size_t csi_size(int n) { return 3 + (n > 1 ? digits(n) : 0); }

// A glyph as the terminal is sent it, in each glyph form: worked out once, as
// every frame sends thousands.
struct Wire {
  std::array<char, 3> bytes;
  std::uint8_t size;
};
using WireTable = std::array<std::array<Wire, 256>, 3>;

const WireTable& wire_table() {
  static const WireTable table = [] {
    WireTable t{};
    for (int g = 0; g < 256; ++g) {
      const auto b = static_cast<std::uint8_t>(g);
      const auto set = [&](GlyphForm form, std::string_view text) {
        Wire& w = t[static_cast<std::size_t>(form)][b];
        std::copy(text.begin(), text.end(), w.bytes.begin());
        w.size = static_cast<std::uint8_t>(text.size());
      };
      if (is_blank_glyph(b)) {
        for (const GlyphForm form : {GlyphForm::utf8, GlyphForm::cp437, GlyphForm::ascii}) set(form, " ");
        continue;
      }
      std::string utf8;
      cp437::append_utf8(b, utf8);
      set(GlyphForm::utf8, utf8);
      set(GlyphForm::cp437, std::string(1, static_cast<char>(cp437::wire_byte(b))));
      set(GlyphForm::ascii, std::string(1, cp437::ascii_look_alike(b)));
    }
    return t;
  }();
  return table;
}

// Collects bytes, or when it has no string only counts them, so that a choice
// can be priced by the same code that makes it.
class Sink {
 public:
  explicit Sink(GlyphForm glyphs, std::string* out = nullptr)
      : wires_(&wire_table()[static_cast<std::size_t>(glyphs)]), out_(out) {}
  // One that only counts, for the same terminal.
  Sink counter() const {
    Sink sink = *this;
    sink.out_ = nullptr;
    sink.size_ = 0;
    return sink;
  }
  void put(char c) {
    ++size_;
    if (out_) *out_ += c;
  }
  void put(std::string_view s) {
    size_ += s.size();
    if (out_) *out_ += s;
  }
  void number(int n) {
    size_ += static_cast<std::size_t>(digits(n));
    if (out_) {
      char text[12];
      *out_ += std::string_view(text, std::to_chars(text, text + sizeof text, n).ptr);
    }
  }
  void csi(int n, char final) {
    put("\x1b[");
    if (n > 1) number(n);
    put(final);
  }
  void glyph(std::uint8_t g) {
    const Wire& wire = (*wires_)[g];
    size_ += wire.size;
    if (out_) out_->append(wire.bytes.data(), wire.size);
  }
  // The SGR parameters that set a foreground or background ink.
  void color(ColorForm form, std::uint32_t ink, bool background) {
    switch (form) {
      case ColorForm::rgb:
        put(background ? "48;2;" : "38;2;");
        number(static_cast<int>(ink >> 16));
        put(';');
        number(static_cast<int>(ink >> 8 & 0xFF));
        put(';');
        number(static_cast<int>(ink & 0xFF));
        return;
      case ColorForm::xterm256:
        put(background ? "48;5;" : "38;5;");
        number(static_cast<int>(ink));
        return;
      case ColorForm::ansi16:
      case ColorForm::ansi8: {
        const int bright = ink >= 8 && form == ColorForm::ansi16;
        number((background ? 40 : 30) + 60 * bright + ansi_number(static_cast<int>(ink & 7)));
        return;
      }
    }
  }
  std::size_t size() const { return size_; }

 private:
  const std::array<Wire, 256>* wires_;
  std::string* out_;
  std::size_t size_ = 0;
};

}  // namespace

// A screen's cells as they look on this terminal, each row worked out the
// first time it is read: a frame that changes a few rows looks at those only.
// It lives on the stack of the render, never beside the screen.
class Renderer::Look {
 public:
  Look(const Screen& screen, const std::array<InkId, 16>& fg_ids, const std::array<InkId, 16>& bg_ids)
      : screen_(screen), fg_ids_(fg_ids), bg_ids_(bg_ids) {}
  Shown operator()(int row, int column) const {
    if ((built_ >> (row - 1) & 1) == 0) build(row);
    return cells_[static_cast<std::size_t>((row - 1) * Screen::columns + (column - 1))];
  }

 private:
  void build(int row) const {
    const Cell* cells = &screen_.at(row, 1);
    Shown* shown = cells_.data() + (row - 1) * Screen::columns;
    for (int column = 0; column < Screen::columns; ++column) {
      const Cell cell = cells[column];
      const bool blank = is_blank_glyph(cell.glyph);
      shown[column] = Shown{blank ? std::uint8_t{0x20} : cell.glyph, blank ? InkId{0} : fg_ids_[cell.fg & 15u],
                            cell.blink != 0, bg_ids_[cell.bg & 15u]};
    }
    built_ |= 1u << (row - 1);
  }

  const Screen& screen_;
  const std::array<InkId, 16>& fg_ids_;
  const std::array<InkId, 16>& bg_ids_;
  mutable std::uint32_t built_ = 0;
  mutable std::array<Shown, Screen::rows * Screen::columns> cells_;
};

// What the terminal holds before a paint, a row at a time: where the screen's
// marks say which cells differ from it, or a blank the whole row holds, as a
// clear, a scroll or a first frame leaves it.
struct Renderer::Before {
  std::array<const CellMarks*, Screen::rows> marks{};
  std::array<Shown, Screen::rows> blank{};
  void mark_rows(int first, int last, const CellMarks& by) {
    for (int row = first; row <= last; ++row) marks[static_cast<std::size_t>(row - 1)] = &by;
  }
  void blank_rows(int first, int last, Shown look) {
    for (int row = first; row <= last; ++row) {
      marks[static_cast<std::size_t>(row - 1)] = nullptr;
      blank[static_cast<std::size_t>(row - 1)] = look;
    }
  }
};

class Renderer::Painter {
 public:
  Painter(const Look& want, const Before& from, TerminalSize size, const Display& start, TerminalKind kind,
          const std::array<Ink, ink_slots>& inks, InkId black, std::string* out, std::size_t limit)
      : kind_(kind),
        black_(black),
        inks_(inks),
        want_(want),
        from_(from),
        rows_(std::clamp(size.rows, 0, Screen::rows)),
        columns_(std::clamp(size.columns, 0, Screen::columns)),
        terminal_rows_(size.rows),
        terminal_columns_(size.columns),
        limit_(limit),
        pen_(start.pen),
        row_(start.row),
        column_(start.column),
        out_(kind.glyphs, out) {}

  // Erases the whole terminal to one background.
  void clear(InkId bg) {
    set_pen(pen_, Shown{0x20, 0, false, bg}, out_);
    out_.put("\x1b[2J");
    // ANSI.SYS homes the cursor as it clears; xterm leaves it.
    if (kind_.ansi_sys_only) row_ = column_ = 0;
  }

  // Scrolls rows 2 to bottom up by lines, the new rows blank on bg.
  void scroll(int bottom, int lines, InkId bg) {
    set_pen(pen_, Shown{0x20, 0, false, bg}, out_);
    out_.put("\x1b[2;");
    out_.number(bottom);
    out_.put('r');
    row_ = column_ = 1;  // setting margins homes the cursor
    go(bottom, 1);
    for (int i = 0; i < lines; ++i) out_.put('\n');
    out_.put("\x1b[r");
    row_ = column_ = 1;
  }

  // A paint that only prices a choice stops once it costs its limit.
  void draw() {
    for (int row = 1; row <= rows_ && out_.size() < limit_; ++row) draw_row(row);
  }

  void place_cursor(Position at) {
    if (rows_ == 0 || columns_ == 0) return;
    go(std::min(at.row, rows_), std::min(at.column, columns_));
  }

  std::size_t size() const { return out_.size(); }
  // The pen and the cursor as this paint leaves them.
  struct Left {
    Pen pen;
    int row = 0, column = 0;
  };
  Left left() const { return {pen_, row_, column_}; }

  static std::size_t index(int row, int column) {
    return static_cast<std::size_t>((row - 1) * Screen::columns + (column - 1));
  }
  static bool same(const Shown& a, const Shown& b) {
    return std::memcmp(&a, &b, sizeof(Shown)) == 0;
  }

 private:
  Shown want(int row, int column) const { return want_(row, column); }
  bool changed(int row, int column) const {
    const auto r = static_cast<std::size_t>(row - 1);
    if (const CellMarks* marks = from_.marks[r]) return marks->test(row, column);
    return !same(want(row, column), from_.blank[r]);
  }
  int next_changed(int row, int column) const {
    if (column > columns_) return 0;
    if (const CellMarks* marks = from_.marks[static_cast<std::size_t>(row - 1)]) return marks->next(row, column, columns_);
    for (; column <= columns_; ++column)
      if (changed(row, column)) return column;
    return 0;
  }
  Ink ink(InkId id) const { return inks_[id]; }

  // The SGR that makes the pen draw this look, only the parts that differ;
  // a blank needs only its background and blink: a terminal may draw blinking
  // as a bright background, as the PC does with blinking off (PuTTY does by default).
  void set_pen(Pen& pen, const Shown& look, Sink& out) const {
    // Most cells are drawn with the pen as it is.
    if (pen.bg == look.bg && pen.blink == look.blink &&
        (look.glyph == 0x20 || (pen.fg == look.fg && kind_.colors != ColorForm::ansi8)))
      return;
    change_pen(pen, look, out);
  }
  void change_pen(Pen& pen, const Shown& look, Sink& out) const {
    const bool blank = look.glyph == 0x20;
    const bool fg = !blank && pen.fg != look.fg;
    const bool bg = pen.bg != look.bg;
    bool blink = pen.blink != look.blink;
    // Eight colours: bold is what brightens a foreground.
    const bool bright = kind_.colors == ColorForm::ansi8 && !blank && ink(look.fg) >= 8;
    bool bold = !blank && kind_.colors == ColorForm::ansi8 && pen.bold != bright;
    if (!fg && !bg && !blink && !bold) return;
    out.put("\x1b[");
    // ANSI.SYS ends blinking and bold only by a reset, which takes the colours too.
    if (kind_.ansi_sys_only && ((blink && !look.blink) || (bold && !bright))) {
      out.put('0');
      pen = Pen{std::nullopt, std::nullopt, false, false};
      out.put(';');
      blink = bool{look.blink};
      bold = bright;
      if (blink) out.put("5;");
      if (bold) out.put("1;");
      if (!blank) {
        out.color(kind_.colors, ink(look.fg), false);
        out.put(';');
        pen.fg = InkId{look.fg};
      }
      out.color(kind_.colors, ink(look.bg), true);
      pen.bg = InkId{look.bg};
      pen.blink = blink;
      pen.bold = bold;
      out.put('m');
      return;
    }
    bool first = true;
    const auto part = [&](std::string_view text) {
      if (!first) out.put(';');
      first = false;
      out.put(text);
    };
    // A reset ends blinking or bold in fewer bytes when both colours follow anyway.
    if (fg && bg && ((blink && !look.blink) || (bold && !bright))) {
      part("0");
      blink = bool{look.blink};
      bold = bright;
      pen.blink = pen.bold = false;
    }
    if (blink) part(look.blink ? "5" : "25");
    if (bold) part(bright ? "1" : "22");
    if (fg) {
      if (!first) out.put(';');
      first = false;
      out.color(kind_.colors, ink(look.fg), false);
      pen.fg = InkId{look.fg};
    }
    if (bg) {
      if (!first) out.put(';');
      first = false;
      out.color(kind_.colors, ink(look.bg), true);
      pen.bg = InkId{look.bg};
    }
    if (blink) pen.blink = bool{look.blink};
    if (bold) pen.bold = bright;
    out.put('m');
  }

  // The cheapest cursor move from (from_row, from_column), where 0 is not known.
  // ANSI.SYS has no moves to a line or a column (VPA, CHA): only relative ones.
  void move(int from_row, int from_column, int row, int column, Sink& out) const {
    if (from_row == row && from_column == column) return;
    if (from_row != 0 && row == from_row + 1 && column == 1) {
      out.put("\r\n");
      return;
    }
    const std::size_t absolute = 3 + (row > 1 ? digits(row) : 0) + (column > 1 ? 1 + digits(column) : 0);
    if (from_row != 0) {
      // A vertical part, then a horizontal one, each in its shorter form.
      const int up_down = std::abs(row - from_row);
      const bool to_line = !kind_.ansi_sys_only && csi_size(row) < csi_size(up_down);
      const std::size_t vertical = row == from_row ? 0 : to_line ? csi_size(row) : csi_size(up_down);
      const int sideways = std::abs(column - from_column);
      const bool step = from_column != 0 && (kind_.ansi_sys_only || csi_size(sideways) <= csi_size(column));
      const std::size_t horizontal = column == from_column ? 0
                                     : column == 1         ? 1
                                     : step                ? csi_size(sideways)
                                                           : csi_size(column);
      const bool reachable = !kind_.ansi_sys_only || step || column == from_column || column == 1;
      if (reachable && vertical + horizontal < absolute) {
        if (row != from_row) {
          if (to_line)
            out.csi(row, 'd');
          else
            out.csi(up_down, row > from_row ? 'B' : 'A');
        }
        if (column == from_column) return;
        if (column == 1)
          out.put('\r');
        else if (step)
          out.csi(sideways, column > from_column ? 'C' : 'D');
        else
          out.csi(column, 'G');
        return;
      }
    }
    out.put("\x1b[");
    if (row > 1) out.number(row);
    if (column > 1) out.put(';'), out.number(column);
    out.put('H');
  }

  void go(int row, int column) {
    move(row_, column_, row, column, out_);
    row_ = row;
    column_ = column;
  }

  void write(int row, int column) {
    const Shown look = want(row, column);
    if (kind_.ansi_sys_only && row == terminal_rows_ && column == terminal_columns_) {
      // Autowrap is on: a glyph here would scroll the whole screen up. The
      // cell shows its background only, as the PC's ANSI pictures leave it.
      set_pen(pen_, Shown{0x20, 0, false, look.bg}, out_);
      out_.put("\x1b[K");
      return;
    }
    set_pen(pen_, look, out_);
    out_.glyph(look.glyph);
    // With autowrap off the last column holds the cursor, but a terminal may
    // still flag a wrap there; only absolute moves are trusted after it. With
    // autowrap on, the cursor may be on the next row already.
    column_ = column == terminal_columns_ ? 0 : column + 1;
    if (kind_.ansi_sys_only && column == terminal_columns_) row_ = 0;
  }

  // Takes the cursor to (row, column), ready to draw there: by a move, or by
  // landing a little before and writing again what is there when that is cheaper.
  void reach(int row, int column) {
    if (row_ == row && column_ == column) return;
    int land = column;
    {
      Sink cost = out_.counter();
      Pen pen = pen_;
      move(row_, column_, row, column, cost);
      set_pen(pen, want(row, column), cost);
      std::size_t best = cost.size();
      // Every glyph of a bridge costs a byte at least.
      for (int x = column - 1; x >= std::max(1, column - longest_bridge) && std::size_t(column - x) < best; --x) {
        Sink bridge = out_.counter();
        pen = pen_;
        move(row_, column_, row, x, bridge);
        for (int k = x; k < column && bridge.size() < best; ++k) {
          set_pen(pen, want(row, k), bridge);
          bridge.glyph(want(row, k).glyph);
        }
        set_pen(pen, want(row, column), bridge);
        if (bridge.size() < best) best = bridge.size(), land = x;
      }
    }
    go(row, land);
    for (int k = land; k < column; ++k) write(row, k);
  }

  // Blanks on one background from `column` on: erased with ECH or EL when that
  // beats writing spaces. Gives the next column to look at, or -1 if not erased.
  int erase(int row, int column) {
    const Shown blank = want(row, column);
    // An erased cell does not blink; one that should is written.
    if (blank.blink || !kind_.erase_keeps_background) return -1;
    int end = column;
    while (end < columns_ && same(want(row, end + 1), blank)) ++end;
    int last = column;
    for (int k = column; k <= end; ++k)
      if (changed(row, k)) last = k;
    const int next = next_changed(row, end + 1);
    // Past column 80 a wider terminal is black, so EL may erase to its edge only in black.
    const bool to_edge = end == columns_ && (columns_ == terminal_columns_ || blank.bg == black_);
    if (kind_.ansi_sys_only && !to_edge) return -1;

    Sink erased = out_.counter(), written = out_.counter();
    erased.put(to_edge ? "\x1b[K" : "\x1b[X");
    if (!to_edge && last > column) erased.number(last - column + 1);
    for (int k = column; k <= last; ++k) written.put(' ');
    if (next != 0) {
      move(row, column, row, next, erased);
      move(row, last == terminal_columns_ ? 0 : last + 1, row, next, written);
    }
    if (erased.size() >= written.size()) return -1;

    reach(row, column);
    set_pen(pen_, blank, out_);
    if (to_edge)
      out_.put("\x1b[K");
    else
      out_.csi(last - column + 1, 'X');
    return next;
  }

  void draw_row(int row) {
    for (int column = next_changed(row, 1); column > 0;) {
      if (want(row, column).glyph == 0x20) {
        if (const int next = erase(row, column); next >= 0) {
          column = next;
          continue;
        }
      }
      reach(row, column);
      write(row, column);
      column = next_changed(row, column + 1);
    }
  }

  TerminalKind kind_;
  InkId black_;
  const std::array<Ink, ink_slots>& inks_;
  const Look& want_;
  const Before& from_;
  int rows_, columns_, terminal_rows_, terminal_columns_;
  std::size_t limit_;
  Pen pen_;
  int row_, column_;
  Sink out_;
};

Renderer::Ink Renderer::ink(Rgb color, bool background) const {
  switch (kind_.colors) {
    case ColorForm::rgb: return static_cast<Ink>(color.r << 16 | color.g << 8 | color.b);
    case ColorForm::xterm256: return static_cast<Ink>(nearest_xterm256(color));
    case ColorForm::ansi16: return static_cast<Ink>(nearest_standard_color(color));
    case ColorForm::ansi8: return static_cast<Ink>(nearest_standard_color(color) & (background ? 7 : 15));
  }
  return 0;
}

void Renderer::fresh_line(const Screen& screen, std::string& out) const {
  if (!valid_) return;
  const int rows = std::clamp(size_.rows, 0, Screen::rows), columns = std::clamp(size_.columns, 0, Screen::columns);
  // Coloured blanks may stay beside what comes next; text may not.
  int last = 0;
  for (int row = 1; row <= rows; ++row)
    for (int column = 1; column <= columns; ++column)
      if (!is_blank_glyph(screen.at(row, column).glyph)) last = row;
  if (display_.column == 1 && display_.row > last) return;
  out += "\x1b[0m";
  if (last == 0) {
    out += "\x1b[H";
    return;
  }
  // From the last row drawn a line end moves down, or scrolls at the bottom.
  Sink sink(kind_.glyphs, &out);
  sink.put("\x1b[");
  if (last > 1) sink.number(last);
  sink.put("H\r\n");
}

Renderer::Renderer(TerminalKind kind) : kind_(kind) { inks_[unknown] = unknown_ink; }

void Renderer::take_palette(const Screen& screen) {
  std::array<Rgb, 16> palette;
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = screen.color(static_cast<std::uint8_t>(i));
  if (palette_known_ && palette == palette_) return;
  const std::array<Ink, ink_slots> before = inks_;
  // The costly nearest-colour searches only for the colours that changed.
  for (std::size_t i = 0; i < palette.size(); ++i) {
    if (!palette_known_ || palette[i] != palette_[i]) {
      inks_[i] = ink(palette[i], false);
      inks_[16 + i] = ink(palette[i], true);
    }
  }
  inks_[black_slot] = ink(Rgb{}, true);
  // Each slot stands for the first one of its ink.
  std::array<InkId, ink_slots> first{};
  for (std::size_t id = 0; id < ink_slots; ++id) {
    first[id] = static_cast<InkId>(id);
    for (std::size_t earlier = 0; earlier < id; ++earlier)
      if (inks_[earlier] == inks_[id]) {
        first[id] = static_cast<InkId>(earlier);
        break;
      }
  }
  for (std::size_t i = 0; i < 16; ++i) {
    fg_ids_[i] = first[i];
    bg_ids_[i] = first[16 + i];
  }
  black_ = first[black_slot];
  // A slot that now holds another ink no longer tells what the terminal's pen holds.
  Pen& pen = display_.pen;
  if (pen.fg && inks_[*pen.fg] != before[*pen.fg]) pen.fg.reset();
  if (pen.bg && inks_[*pen.bg] != before[*pen.bg]) pen.bg.reset();
  palette_ = palette;
  palette_known_ = true;
}

void Renderer::render(const Screen& screen, TerminalSize size, std::string& out) {
  if (size != size_) valid_ = false;
  if (screen.written_over() != written_over_) {
    written_over_ = screen.written_over();
    valid_ = false;
  }
  // The screen's marks tell what changed since it was shown as this renderer
  // drew it; a screen not shown since, but as drawn, has changed nowhere.
  static const CellMarks nowhere;
  const CellMarks* marks = &screen.changed_in_place();
  const CellMarks after_scroll = screen.changed_after_scroll();
  const CellMarks* marks_after_scroll = &after_scroll;
  int lines = screen.scrolled_since_shown();
  if (valid_ && screen.shown_hash() != drawn_hash_) {
    if (screen.content_hash() == drawn_hash_) marks = marks_after_scroll = &nowhere, lines = 0;
    else valid_ = false;
  }
  take_palette(screen);
  const InkId black = black_;
  const Look want(screen, fg_ids_, bg_ids_);

  const int rows = std::clamp(size.rows, 0, Screen::rows), columns = std::clamp(size.columns, 0, Screen::columns);
  const bool first_frame = !valid_;
  Before from;
  if (first_frame) {
    Sink sink(kind_.glyphs, &out);
    sink.put("\x1b[0;");
    sink.color(kind_.colors, inks_[black], true);
    sink.put("m\x1b[2J");
    from.blank_rows(1, Screen::rows, Shown{0x20, 0, false, kind_.erase_keeps_background ? black : unknown});
    display_.pen = Pen{std::nullopt, black, false, false};
    display_.row = display_.column = 0;
  } else {
    from.mark_rows(1, Screen::rows, *marks);
  }
  const bool visible = screen.cursor_visible();
  // ANSI.SYS has no way to hide the cursor: it stays where the screen has it.
  const bool send_visibility = !kind_.ansi_sys_only && (first_frame || visible != cursor_visible_);
  if (send_visibility && !visible) out += "\x1b[?25l";

  const auto kept = [&](int row, int column) {
    return first_frame ? Painter::same(want(row, column), from.blank[static_cast<std::size_t>(row - 1)])
                       : !marks->test(row, column);
  };
  int changed = 0;
  for (int row = 1; row <= rows; ++row) {
    if (!first_frame) {
      changed += marks->count(row, columns);
      continue;
    }
    for (int column = 1; column <= columns; ++column) changed += !kept(row, column);
  }

  // Each way is painted after the cheapest so far and given up once it costs
  // as much; only the cheapest stays in out. Drawing without a clear wins a tie.
  const std::size_t start = out.size();
  std::size_t best = SIZE_MAX;
  Painter::Left left{};
  const auto consider = [&](const Before& before, const auto& prepare, bool wins_ties) {
    const std::size_t limit = best == SIZE_MAX ? SIZE_MAX : best + wins_ties;
    Painter painter(want, before, size, display_, kind_, inks_, black, &out, limit);
    prepare(painter);
    painter.draw();
    painter.place_cursor(screen.cursor());
    if (painter.size() < limit) {
      if (best != SIZE_MAX) out.erase(start, best);
      best = painter.size();
      left = painter.left();
    } else {
      out.resize(start + best);
    }
  };

  // When much changes, erasing everything to the commonest background first may be cheaper.
  Before cleared;
  Shown cleared_blank{};
  InkId commonest = 0;
  bool try_clear = false, clear_first = false;
  const bool fits = size.rows <= Screen::rows && size.columns <= Screen::columns;
  if (changed >= 2 * columns && kind_.erase_keeps_background) {
    std::array<int, ink_slots> count{}, first{};
    int seen = 0;
    for (int row = 1; row <= rows; ++row)
      for (int column = 1; column <= columns; ++column) {
        const Shown cell = want(row, column);
        if (cell.glyph != 0x20 || !(fits || cell.bg == black)) continue;
        if (count[cell.bg]++ == 0) first[cell.bg] = seen++;
      }
    if (seen > 0) {
      for (std::size_t id = 0; id < ink_slots; ++id)
        if (count[id] > count[commonest] || (count[id] == count[commonest] && count[id] > 0 && first[id] < first[commonest]))
          commonest = static_cast<InkId>(id);
      cleared_blank = Shown{0x20, 0, false, commonest};
      cleared.blank_rows(1, Screen::rows, cleared_blank);
      // Where the terminal is that blank already and the pen draws it, a clear
      // only adds itself to the same paint.
      bool pointless = !kind_.ansi_sys_only && display_.pen.bg == commonest && display_.pen.blink == false;
      for (int row = 1; row <= rows && pointless; ++row)
        for (int column = 1; column <= columns && pointless; ++column)
          pointless = kept(row, column) && Painter::same(want(row, column), cleared_blank);
      try_clear = !pointless;
      // The likely winner first, so that the other is given up early: a clear
      // that spares more cells than it makes to be drawn again.
      int spared = 0, undone = 0;
      for (int row = 1; row <= rows && try_clear; ++row)
        for (int column = 1; column <= columns; ++column) {
          const bool is_kept = kept(row, column), blank = Painter::same(want(row, column), cleared_blank);
          spared += blank && !is_kept;
          undone += is_kept && !blank;
        }
      clear_first = spared > undone;
    }
  }
  const auto plain = [&](bool wins_ties) { consider(from, [](Painter&) {}, wins_ties); };
  const auto clear = [&] { consider(cleared, [&](Painter& painter) { painter.clear(commonest); }, false); };
  if (clear_first) {
    clear();
    plain(true);
  } else {
    plain(false);
    if (try_clear) clear();
  }

  // Rows of the text view that moved up: scrolled by the terminal. Row 1
  // stays out of the region and is drawn again: a region from the top would
  // push lines into the terminal's scrollback.
  const int bottom = std::min(Screen::text_view_rows, rows);
  if (!first_frame && !kind_.ansi_sys_only && changed > 0 && lines > 0 && lines < bottom - 1) {
    // New rows take the pen's background; past column 80 that must stay black.
    const InkId scroll_bg = size.columns > Screen::columns ? black : want(bottom, columns).bg;
    Before scrolled;
    scrolled.mark_rows(1, Screen::rows, *marks);
    scrolled.mark_rows(2, bottom - lines, *marks_after_scroll);
    scrolled.blank_rows(bottom - lines + 1, bottom, Shown{0x20, 0, false, kind_.erase_keeps_background ? scroll_bg : unknown});
    consider(scrolled, [&](Painter& painter) { painter.scroll(bottom, lines, scroll_bg); }, false);
  }

  display_.pen = left.pen;
  display_.row = left.row;
  display_.column = left.column;
  if (send_visibility && visible) out += "\x1b[?25h";
  cursor_visible_ = visible;
  size_ = size;
  drawn_hash_ = screen.content_hash();
  valid_ = true;
}

}  // namespace zepmorl
