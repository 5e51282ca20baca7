# Runs the font extraction on images that cannot give fonts, and on one that
# can, and checks what each says.
# cmake -DSCRIPT=... -DWORK=... -DIMAGE=vgabios.bin -P this file.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/not_a_bios.bin" "MZ this is some other file entirely")

function(expect name image expect_ok pattern)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DVGABIOS=${image} -DOUTPUT=${WORK}/${name}.cpp -P ${SCRIPT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(expect_ok AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: failed (${rc}): ${said}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(SEND_ERROR "${name}: succeeded, but must stop the build")
  elseif(NOT expect_ok AND NOT said MATCHES "${pattern}")
    message(SEND_ERROR "${name}: the message does not say '${pattern}': ${said}")
  elseif(expect_ok)
    file(READ "${WORK}/${name}.cpp" made)
    if(NOT made MATCHES "${pattern}")
      message(SEND_ERROR "${name}: the C++ made lacks '${pattern}'")
    endif()
  endif()
endfunction()

expect(missing /nonexistent/vgabios.bin FALSE "does not exist.*Install Debian's vgabios package")
expect(directory "${WORK}" FALSE "Install Debian's vgabios package")
expect(other_file "${WORK}/not_a_bios.bin" FALSE "0 copies of the 8 x 14 letter A")
expect(debian_image "${IMAGE}" TRUE
       "rom_font_8x14 = {.*rom_font_8x16 = {")
