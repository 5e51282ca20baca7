#pragma once
// A terminal window's screenshot read as the show's 80 x 25 cells and held
// against the model: each cell's dominant colours against the colours the
// terminal's form promises for the model's (exact in 24-bit colour, the nearest
// of its palette elsewhere), and its glyph loosely, as ink or no ink.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clients/model_screens.hpp"
#include "console/cp437.hpp"
#include "pixels/image.hpp"
#include "terminal/colors.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl::testing {

inline Rgb rgb_of(Pixel p) {
  return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
}

inline int colour_distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

inline bool near_colour(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

// xterm's fixed entries 16-255, as every 256-colour terminal here has them.
inline Rgb xterm_palette_entry(int index) {
  static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
  if (index >= 232) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  const int i = index - 16;
  return {static_cast<std::uint8_t>(levels[i / 36]), static_cast<std::uint8_t>(levels[i / 6 % 6]),
          static_cast<std::uint8_t>(levels[i % 6])};
}

// The sixteen colours the tests give each terminal, in ANSI order (black, red,
// green, yellow, blue, magenta, cyan, white, then the bright ones): the PC's own.
inline Rgb ansi_palette_entry(int ansi) {
  for (int pc = 0; pc < 16; ++pc)
    if (ansi_number(pc & 7) + (pc & 8) == ansi) return standard_colors[static_cast<std::size_t>(pc)];
  return {};
}

inline std::string hex_of(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// What the terminal draws for a colour of the model, in the form the show chose for it.
inline Rgb promised_colour(Rgb want, bool background, ColorForm form) {
  switch (form) {
    case ColorForm::rgb: return want;
    case ColorForm::xterm256: return xterm_palette_entry(nearest_xterm256(want));
    case ColorForm::ansi16: return standard_colors[static_cast<std::size_t>(nearest_standard_color(want))];
    case ColorForm::ansi8:
      return standard_colors[static_cast<std::size_t>(nearest_standard_color(want) & (background ? 7 : 15))];
  }
  return {};
}

// Where the cells lie in the window: found from two cells painted beforehand.
struct Grid {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool found() const { return x1 >= 0; }
};

// Cell 1,1 in red and cell 25,79 in green, as the palette the tests give has them.
inline std::optional<Grid> find_grid(const Image& shot) {
  Box red, green;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const Rgb c = rgb_of(shot.at(x, y));
      Box* box = near_colour(c, ansi_palette_entry(1)) ? &red : near_colour(c, ansi_palette_entry(2)) ? &green : nullptr;
      if (!box) continue;
      box->x0 = std::min(box->x0, x), box->y0 = std::min(box->y0, y);
      box->x1 = std::max(box->x1, x), box->y1 = std::max(box->y1, y);
    }
  if (!red.found() || !green.found() || green.x0 <= red.x0 || green.y0 <= red.y0) return std::nullopt;
  Grid grid{static_cast<double>(red.x0), static_cast<double>(red.y0), (green.x0 - red.x0) / 78.0,
            (green.y0 - red.y0) / 24.0};
  // The painted cells must be one cell each, or something else was red or green.
  if (std::abs(red.x1 - red.x0 + 1 - grid.width) > 1.5 || std::abs(red.y1 - red.y0 + 1 - grid.height) > 1.5)
    return std::nullopt;
  return grid;
}

// For a look at what the terminal showed when a test fails.
inline void write_ppm(const Image& image, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", image.width, image.height);
  for (const Pixel p : image.pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, out);
  }
  std::fclose(out);
}

// Each glyph as this terminal draws it in its font, plain and bold: which
// pixels of a cell are ink. Painted by glyph_table before the show.
struct GlyphMasks {
  std::vector<std::vector<bool>> plain, bold;  // by code page 437 byte
};

inline constexpr int glyph_table_row = 3;       // 256 glyphs, 64 a row, in rows 3-6
inline constexpr int bold_glyph_table_row = 8;  // and in bold in rows 8-11

// A cell's pixels, a pixel in from each edge: a font may spill a pixel into its neighbours.
struct CellBox {
  int x0, x1, y0, y1;
};
inline CellBox cell_box(const Grid& grid, int row, int column) {
  return {static_cast<int>(std::lround(grid.x + (column - 1) * grid.width)) + 1,
          static_cast<int>(std::lround(grid.x + column * grid.width)) - 1,
          static_cast<int>(std::lround(grid.y + (row - 1) * grid.height)) + 1,
          static_cast<int>(std::lround(grid.y + row * grid.height)) - 1};
}

inline std::vector<bool> ink_of_cell(const Image& shot, const Grid& grid, int row, int column,
                                     const std::function<bool(Pixel)>& inked) {
  const auto [x0, x1, y0, y1] = cell_box(grid, row, column);
  std::vector<bool> mask;
  for (int y = y0; y < y1 && y < shot.height; ++y)
    for (int x = x0; x < x1 && x < shot.width; ++x) mask.push_back(inked(shot.at(x, y)));
  return mask;
}

// The table as the terminal is sent it, in UTF-8, straight from the script and
// not through what the show runs behind: grey (bold: bright white) on black.
inline std::string glyph_table() {
  std::string out = "\x1b[0;37;40m";
  for (int bold = 0; bold < 2; ++bold)
    for (int g = 0; g < 256; ++g) {
      if (g % 64 == 0)
        out += "\x1b[" + std::to_string((bold ? bold_glyph_table_row : glyph_table_row) + g / 64) + ";1H" +
               (bold ? "\x1b[1m" : "");
      const auto glyph = static_cast<std::uint8_t>(g);
      if (is_blank_glyph(glyph)) out += ' ';
      else cp437::append_utf8(glyph, out);
    }
  return out + "\x1b[0m";
}

// Ink where a pixel is nearer the table's foreground than its black, as
// judge() tells ink from background.
inline GlyphMasks read_glyph_table(const Image& shot, const Grid& grid) {
  GlyphMasks masks;
  for (const int first_row : {glyph_table_row, bold_glyph_table_row}) {
    int brightest = 0;
    for (int g = 0; g < 256; ++g)
      for (const bool lit : ink_of_cell(shot, grid, first_row + g / 64, 1 + g % 64, [&](Pixel p) {
             const Rgb c = rgb_of(p);
             brightest = std::max<int>({brightest, c.r, c.g, c.b});
             return true;
           }))
        (void)lit;
    const auto inked = [brightest](Pixel p) {
      const Rgb c = rgb_of(p);
      return 2 * std::max<int>({c.r, c.g, c.b}) > brightest;
    };
    auto& table = first_row == glyph_table_row ? masks.plain : masks.bold;
    for (int g = 0; g < 256; ++g) table.push_back(ink_of_cell(shot, grid, first_row + g / 64, 1 + g % 64, inked));
  }
  return masks;
}

// The byte whose look the terminal is sent for a glyph, in this form.
inline std::uint8_t look_sent(GlyphForm form, std::uint8_t glyph) {
  switch (form) {
    case GlyphForm::utf8: return glyph;
    case GlyphForm::cp437: return cp437::wire_byte(glyph);
    case GlyphForm::ascii: return static_cast<std::uint8_t>(cp437::ascii_look_alike(glyph));
  }
  return glyph;
}

struct Verdict {
  int matched = 0, judged = 0;
  std::string misses;  // the first few
};

// masks: the terminal's own glyphs, to hold each glyph's shape against; without
// them a glyph is judged as ink or no ink only.
inline Verdict judge(const Image& shot, const Grid& grid, const ModelScreen& model, TerminalKind kind,
                     const GlyphMasks* masks = nullptr) {
  Verdict verdict;
  int reported = 0;
  const Screen& screen = model.screen;
  for (int row = 1; row <= Screen::rows; ++row)
    for (int column = 1; column <= Screen::columns; ++column) {
      if (model.clock[static_cast<std::size_t>((row - 1) * Screen::columns + column - 1)]) continue;
      // The terminal's own cursor stands there, shown or not by the show.
      if (screen.cursor() == Position{row, column}) continue;
      const auto [x0, x1, y0, y1] = cell_box(grid, row, column);
      if (x1 > shot.width || y1 > shot.height) continue;
      const Cell& cell = screen.at(row, column);
      const Rgb bg = promised_colour(screen.color(cell.bg), true, kind.colors);
      const Rgb fg = promised_colour(screen.color(cell.fg), false, kind.colors);
      const bool last_cell = row == Screen::rows && column == Screen::columns;
      const bool inked = !is_blank_glyph(cell.glyph) && !(kind.ansi_sys_only && last_cell) && !(fg == bg);
      // A terminal may show blinking as a bright background, as the PC does with blinking off.
      const Rgb bright_bg = standard_colors[static_cast<std::size_t>((nearest_standard_color(screen.color(cell.bg)) & 7) + 8)];
      const auto near_bg = [&](Rgb c) { return near_colour(c, bg) || (cell.blink && near_colour(c, bright_bg)); };
      std::map<Pixel, int> counts;
      int ink = 0, background = 0, total = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          const Pixel p = shot.at(x, y);
          ++counts[p], ++total;
          const Rgb c = rgb_of(p);
          if (near_bg(c)) ++background;
          else if (colour_distance(c, fg) < colour_distance(c, bg)) ++ink;
        }
      const Rgb dominant =
          rgb_of(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })
                     ->first);
      bool ok;
      std::string why;
      if (!inked) {
        ok = background * 10 >= total * 9;
        why = "not blank in " + hex_of(bg) + ": dominant " + hex_of(dominant);
      } else {
        // Blinking text may be in its off phase.
        ok = (near_bg(dominant) || near_colour(dominant, fg)) && (ink > 0 || cell.blink);
        why = "glyph " + std::to_string(cell.glyph) + " in " + hex_of(fg) + " on " + hex_of(bg) + ": dominant " +
              hex_of(dominant) + ", " + std::to_string(ink) + " of " + std::to_string(total) + " pixels ink";
        if (ok && masks && !cell.blink) {
          // Eight colours brighten a foreground by bold, which the font shows too.
          const bool bold = kind.colors == ColorForm::ansi8 && (nearest_standard_color(screen.color(cell.fg)) & 8);
          const std::vector<bool>& want = (bold ? masks->bold : masks->plain)[look_sent(kind.glyphs, cell.glyph)];
          const std::vector<bool> got = ink_of_cell(shot, grid, row, column, [&](Pixel p) {
            const Rgb c = rgb_of(p);
            return colour_distance(c, fg) < colour_distance(c, bg);
          });
          int same = 0;
          for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) same += got[k] == want[k];
          ok = got.size() == want.size() && same * 10 >= static_cast<int>(got.size()) * 9;
          if (!ok) why += ", shape " + std::to_string(same) + " of " + std::to_string(got.size()) + " pixels alike";
        }
      }
      ++verdict.judged;
      if (ok) {
        ++verdict.matched;
      } else if (++reported <= 6) {
        verdict.misses += "  at " + std::to_string(row) + "," + std::to_string(column) + ": " + why + "\n";
      }
    }
  return verdict;
}

}  // namespace zepmorl::testing
