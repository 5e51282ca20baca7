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

class Renderer::Painter {
 public:
  // What the terminal holds before this paint, a row at a time: the display's
  // own rows, or what a clear or a scroll would leave there. Nothing is drawn
  // over a cell the paint has still to look at, so the rows stay as they were.
  using Rows = std::array<const Shown*, Screen::rows>;

  Painter(const Cells& want, const Rows& from, TerminalSize size, const Display& start, TerminalKind kind,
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
    for (int row = 1; row <= rows_ && out_.size() < limit_; ++row)
      if (!same_row(&want(row, 1), from_[static_cast<std::size_t>(row - 1)], columns_)) draw_row(row);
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
  static bool same_row(const Shown* a, const Shown* b, int columns) {
    return std::memcmp(a, b, static_cast<std::size_t>(columns) * sizeof(Shown)) == 0;
  }

 private:
  const Shown& want(int row, int column) const { return want_[index(row, column)]; }
  bool changed(int row, int column) const {
    return !same(want(row, column), from_[static_cast<std::size_t>(row - 1)][column - 1]);
  }
  int next_changed(int row, int column) const {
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
    const Shown& look = want(row, column);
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
    const Shown& blank = want(row, column);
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
  const Cells& want_;
  const Rows& from_;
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

void Renderer::fresh_line(std::string& out) const {
  if (!valid_) return;
  const int rows = std::clamp(size_.rows, 0, Screen::rows), columns = std::clamp(size_.columns, 0, Screen::columns);
  // Coloured blanks may stay beside what comes next; text may not.
  int last = 0;
  for (int row = 1; row <= rows; ++row)
    for (int column = 1; column <= columns; ++column)
      if (display_.cells[Painter::index(row, column)].glyph != 0x20) last = row;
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

Renderer::Renderer(TerminalKind kind) : kind_(kind) {
  inks_[unknown] = unknown_ink;
  ink_used_[unknown] = true;
  --inks_free_;
}

Renderer::InkId Renderer::intern(Ink value) {
  std::size_t free = ink_slots;
  for (std::size_t i = 0; i < ink_slots; ++i) {
    if (!ink_used_[i]) {
      if (free == ink_slots) free = i;
    } else if (inks_[i] == value) {
      return static_cast<InkId>(i);
    }
  }
  // take_palette makes room for a whole palette before it interns one.
  if (free == ink_slots) std::abort();
  inks_[free] = value;
  ink_used_[free] = true;
  --inks_free_;
  return static_cast<InkId>(free);
}

void Renderer::collect_inks() {
  std::array<bool, ink_slots> held{};
  held[unknown] = true;
  for (const Shown& shown : display_.cells) held[shown.fg] = held[shown.bg] = true;
  if (display_.pen.fg) held[*display_.pen.fg] = true;
  if (display_.pen.bg) held[*display_.pen.bg] = true;
  ink_used_ = held;
  inks_free_ = static_cast<std::size_t>(std::count(held.begin(), held.end(), false));
}

void Renderer::take_palette(const Screen& screen) {
  std::array<Rgb, 16> palette;
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = screen.color(static_cast<std::uint8_t>(i));
  if (palette_known_ && palette == palette_) return;
  // The display holds the inks of one frame at most, so a collection leaves room for another.
  if (inks_free_ < 2 * palette.size() + 1) collect_inks();
  // The ids of the colours that stayed may have been collected: all are interned again,
  // but the costly nearest-colour searches only for the colours that changed.
  for (std::size_t i = 0; i < palette.size(); ++i) {
    if (!palette_known_ || palette[i] != palette_[i]) {
      fg_inks_[i] = ink(palette[i], false);
      bg_inks_[i] = ink(palette[i], true);
    }
    fg_ids_[i] = intern(fg_inks_[i]);
    bg_ids_[i] = intern(bg_inks_[i]);
  }
  black_ = intern(ink(Rgb{}, true));
  palette_ = palette;
  palette_known_ = true;
}

void Renderer::render(const Screen& screen, TerminalSize size, std::string& out) {
  if (size != size_) valid_ = false;
  if (screen.written_over() != written_over_) {
    written_over_ = screen.written_over();
    valid_ = false;
  }
  take_palette(screen);
  const InkId black = black_;

  // The ids copied, as the cells written below could alias the renderer's own.
  const std::array<InkId, 16> fg_ids = fg_ids_, bg_ids = bg_ids_;
  Cells want;
  for (int row = 1; row <= Screen::rows; ++row) {
    const Cell* cells = &screen.at(row, 1);
    Shown* shown = want.data() + Painter::index(row, 1);
    for (int column = 0; column < Screen::columns; ++column) {
      const Cell cell = cells[column];
      const bool blank = cell.glyph == 0x00 || cell.glyph == 0x20 || cell.glyph == 0xFF;
      shown[column] = Shown{blank ? std::uint8_t{0x20} : cell.glyph, blank ? InkId{0} : fg_ids[cell.fg & 15u],
                            cell.blink != 0, bg_ids[cell.bg & 15u]};
    }
  }

  if (!valid_) {
    Sink sink(kind_.glyphs, &out);
    sink.put("\x1b[0;");
    sink.color(kind_.colors, inks_[black], true);
    sink.put("m\x1b[2J");
    display_.cells.fill(Shown{0x20, 0, false, kind_.erase_keeps_background ? black : unknown});
    display_.pen = Pen{std::nullopt, black, false, false};
    display_.row = display_.column = 0;
  }
  const bool visible = screen.cursor_visible();
  // ANSI.SYS has no way to hide the cursor: it stays where the screen has it.
  const bool send_visibility = !kind_.ansi_sys_only && (!valid_ || visible != cursor_visible_);
  if (send_visibility && !visible) out += "\x1b[?25l";

  const int rows = std::clamp(size.rows, 0, Screen::rows), columns = std::clamp(size.columns, 0, Screen::columns);
  const auto want_row = [&](int row) { return want.data() + Painter::index(row, 1); };
  const auto shown_row = [&](int row) { return display_.cells.data() + Painter::index(row, 1); };
  Painter::Rows from;
  for (int row = 1; row <= Screen::rows; ++row) from[static_cast<std::size_t>(row - 1)] = shown_row(row);
  int changed = 0;
  std::array<bool, Screen::rows> row_kept{};
  for (int row = 1; row <= rows; ++row) {
    row_kept[static_cast<std::size_t>(row - 1)] = Painter::same_row(want_row(row), shown_row(row), columns);
    if (row_kept[static_cast<std::size_t>(row - 1)]) continue;
    for (int column = 0; column < columns; ++column) changed += !Painter::same(want_row(row)[column], shown_row(row)[column]);
  }

  // Each way is painted after the cheapest so far and given up once it costs
  // as much; only the cheapest stays in out. Drawing without a clear wins a tie.
  const std::size_t start = out.size();
  std::size_t best = SIZE_MAX;
  Painter::Left left{};
  const auto consider = [&](const Painter::Rows& before, const auto& prepare, bool wins_ties) {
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
  std::array<Shown, Screen::columns> cleared_row;
  Painter::Rows cleared;
  InkId commonest = 0;
  bool try_clear = false, clear_first = false;
  const bool fits = size.rows <= Screen::rows && size.columns <= Screen::columns;
  if (changed >= 2 * columns && kind_.erase_keeps_background) {
    std::array<int, ink_slots> count{}, first{};
    int seen = 0;
    for (int row = 1; row <= rows; ++row)
      for (int column = 0; column < columns; ++column) {
        const Shown& cell = want_row(row)[column];
        if (cell.glyph != 0x20 || !(fits || cell.bg == black)) continue;
        if (count[cell.bg]++ == 0) first[cell.bg] = seen++;
      }
    if (seen > 0) {
      for (std::size_t id = 0; id < ink_slots; ++id)
        if (count[id] > count[commonest] || (count[id] == count[commonest] && count[id] > 0 && first[id] < first[commonest]))
          commonest = static_cast<InkId>(id);
      cleared_row.fill(Shown{0x20, 0, false, commonest});
      cleared.fill(cleared_row.data());
      // Where the terminal is that blank already and the pen draws it, a clear
      // only adds itself to the same paint.
      bool pointless = !kind_.ansi_sys_only && display_.pen.bg == commonest && display_.pen.blink == false;
      for (int row = 1; row <= rows && pointless; ++row)
        pointless = Painter::same_row(cleared_row.data(), shown_row(row), columns);
      try_clear = !pointless;
      // The likely winner first, so that the other is given up early: a clear
      // that spares more cells than it makes to be drawn again.
      int spared = 0, undone = 0;
      for (int row = 1; row <= rows && try_clear; ++row)
        for (int column = 0; column < columns; ++column) {
          const Shown& cell = want_row(row)[column];
          const bool kept = Painter::same(cell, shown_row(row)[column]), blank = Painter::same(cell, cleared_row[0]);
          spared += blank && !kept;
          undone += kept && !blank;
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
  int lines = 0;
  for (int k = 1, most = 1; k < bottom - 1 && changed > 0 && !kind_.ansi_sys_only; ++k) {
    int moved = 0;
    for (int row = 2; row + k <= bottom; ++row)
      moved += !row_kept[static_cast<std::size_t>(row - 1)] && Painter::same_row(want_row(row), shown_row(row + k), columns);
    if (moved > most) most = moved, lines = k;
  }
  std::array<Shown, Screen::columns> scrolled_in;
  Painter::Rows scrolled = from;
  InkId scroll_bg = 0;
  if (lines > 0) {
    // New rows take the pen's background; past column 80 that must stay black.
    scroll_bg = size.columns > Screen::columns ? black : want[Painter::index(bottom, columns)].bg;
    scrolled_in.fill(Shown{0x20, 0, false, kind_.erase_keeps_background ? scroll_bg : unknown});
    for (int row = 2; row <= bottom; ++row)
      scrolled[static_cast<std::size_t>(row - 1)] = row + lines <= bottom ? shown_row(row + lines) : scrolled_in.data();
    consider(scrolled, [&](Painter& painter) { painter.scroll(bottom, lines, scroll_bg); }, false);
  }

  display_.pen = left.pen;
  display_.row = left.row;
  display_.column = left.column;
  // What lies past a smaller terminal's edge is never looked at, so the whole frame may stand for it.
  if (changed > 0) display_.cells = want;
  if (send_visibility && visible) out += "\x1b[?25h";
  cursor_visible_ = visible;
  size_ = size;
  valid_ = true;
}

}  // namespace zepmorl
