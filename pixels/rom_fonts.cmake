# The 8 x 14 and 8 x 16 character tables of a VGA BIOS image, made into C++.
#
# Included: defines zepmorl_require_vgabios(PATH), which stops with the one
# message that tells what to install.
# Run as a script (cmake -DVGABIOS=... -DOUTPUT=... -P rom_fonts.cmake):
# finds both tables by their content, checks them and writes OUTPUT.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(zepmorl_require_vgabios path)
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR
      "The ROM fonts come from a VGA BIOS image, and '${path}' does not exist. "
      "Install Debian's vgabios package (apt-get install vgabios), "
      "or point ZEPMORL_VGABIOS at another copy of vgabios.bin.")
  endif()
endfunction()

# Every offset, in bytes, at which the hex string needle starts in haystack on a byte boundary.
function(_zepmorl_byte_offsets haystack needle out)
  set(found "")
  set(skipped 0)
  while(TRUE)
    string(FIND "${haystack}" "${needle}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR absolute "${skipped} + ${at}")
    math(EXPR parity "${absolute} % 2")
    if(parity EQUAL 0)
      math(EXPR byte "${absolute} / 2")
      list(APPEND found ${byte})
    endif()
    math(EXPR next "${at} + 1")
    string(SUBSTRING "${haystack}" ${next} -1 haystack)
    math(EXPR skipped "${skipped} + ${next}")
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The table whose letter A has these rows: its hex string, 256 glyphs of `height` bytes.
function(_zepmorl_find_table image_hex image_size height letter_a out)
  _zepmorl_byte_offsets("${image_hex}" "${letter_a}" hits)
  list(LENGTH hits count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR
      "${VGABIOS} holds ${count} copies of the 8 x ${height} letter A, not one: "
      "it is not the VGA BIOS image of Debian's vgabios package.")
  endif()
  math(EXPR start "${hits} - 0x41 * ${height}")
  math(EXPR end "${start} + 256 * ${height}")
  if(start LESS 0 OR end GREATER image_size)
    message(FATAL_ERROR "The 8 x ${height} table of ${VGABIOS} would reach outside the file.")
  endif()
  math(EXPR hex_start "${start} * 2")
  math(EXPR hex_length "256 * ${height} * 2")
  string(SUBSTRING "${image_hex}" ${hex_start} ${hex_length} table)

  # Landmarks every PC character table shares.
  string(REPEAT "00" ${height} blank)
  string(REPEAT "ff" ${height} full_block)
  string(REPEAT "18" ${height} vertical_line)
  math(EXPR glyph_hex "${height} * 2")
  foreach(check "0;blank" "32;blank" "219;full_block" "179;vertical_line")
    list(GET check 0 glyph)
    list(GET check 1 expected)
    math(EXPR at "${glyph} * ${glyph_hex}")
    string(SUBSTRING "${table}" ${at} ${glyph_hex} rows)
    if(NOT rows STREQUAL "${${expected}}")
      message(FATAL_ERROR "Glyph ${glyph} of the 8 x ${height} table in ${VGABIOS} is not the ${expected} it must be.")
    endif()
  endforeach()
  math(EXPR at "0xC4 * ${glyph_hex}")
  string(SUBSTRING "${table}" ${at} ${glyph_hex} rows)
  if(NOT rows MATCHES "^(00)+ff(00)+$")
    message(FATAL_ERROR "Glyph 0xC4 of the 8 x ${height} table in ${VGABIOS} is not one horizontal line.")
  endif()
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

# A C++ array definition, one glyph per line.
function(_zepmorl_cxx_array name height table out)
  math(EXPR glyph_hex "${height} * 2")
  set(text "const std::array<std::uint8_t, 256 * ${height}> ${name} = {\n")
  foreach(glyph RANGE 255)
    math(EXPR at "${glyph} * ${glyph_hex}")
    string(SUBSTRING "${table}" ${at} ${glyph_hex} rows)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," rows "${rows}")
    string(APPEND text "    ${rows}\n")
  endforeach()
  string(APPEND text "};\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zepmorl_require_vgabios("${VGABIOS}")
  file(SIZE "${VGABIOS}" image_size)
  file(READ "${VGABIOS}" image_hex HEX)
  _zepmorl_find_table("${image_hex}" ${image_size} 14 "000010386cc6c6fec6c6c6000000" table_14)
  _zepmorl_find_table("${image_hex}" ${image_size} 16 "000010386cc6c6fec6c6c6c600000000" table_16)
  _zepmorl_cxx_array(rom_font_8x14 14 "${table_14}" array_14)
  _zepmorl_cxx_array(rom_font_8x16 16 "${table_16}" array_16)
  file(WRITE "${OUTPUT}.new"
    "// Made by the build from ${VGABIOS} (Debian's vgabios package, LGPL-2.1).\n"
    "#include \"pixels/rom_font.hpp\"\n\nnamespace zepmorl {\n\n${array_14}\n${array_16}\n}  // namespace zepmorl\n")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
endif()
