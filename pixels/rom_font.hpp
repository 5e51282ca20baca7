#pragma once
// The PC's character tables as the VGA BIOS holds them: 256 glyphs, one byte
// per scan line, bit 7 the leftmost pixel. Built into the program from the
// vgabios package (LGPL-2.1) by the build; never read at run time.

#include <array>
#include <cstdint>

namespace zepmorl {

extern const std::array<std::uint8_t, 256 * 14> rom_font_8x14;  // EGA, mode 9
extern const std::array<std::uint8_t, 256 * 16> rom_font_8x16;  // VGA text, mode 0

}  // namespace zepmorl
