# Which of the pixel programs this system can build. Sets ZEPMORL_WITH_PIXELS
# (the ROM fonts, the raster, PNG pictures) and ZEPMORL_WITH_WINDOW (SDL2).
# With ZEPMORL_NEED_ALL a missing package stops the configure, naming it.

set(ZEPMORL_VGABIOS /usr/share/vgabios/vgabios.bin CACHE FILEPATH
    "VGA BIOS image whose 8 x 14 and 8 x 16 fonts are built in (Debian package vgabios)")
find_package(PkgConfig QUIET)

function(zepmorl_left_out what why)
  if(ZEPMORL_NEED_ALL)
    message(FATAL_ERROR "${what} cannot be built: ${why}. Install it with: scripts/setup test")
  endif()
  message(STATUS "Leaving out ${what}: ${why} (scripts/setup window or pictures installs it)")
endfunction()

set(ZEPMORL_WITH_PIXELS ON)
if(NOT EXISTS ${ZEPMORL_VGABIOS})
  zepmorl_left_out("the pictures and the window" "${ZEPMORL_VGABIOS} is missing (Debian package vgabios)")
  set(ZEPMORL_WITH_PIXELS OFF)
elseif(NOT EMSCRIPTEN)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(SPNG QUIET IMPORTED_TARGET GLOBAL spng)
  endif()
  if(NOT SPNG_FOUND)
    zepmorl_left_out("the pictures and the window" "libspng is missing (Debian package libspng-dev)")
    set(ZEPMORL_WITH_PIXELS OFF)
  endif()
endif()

set(ZEPMORL_WITH_WINDOW OFF)
if(ZEPMORL_WITH_PIXELS AND NOT EMSCRIPTEN)
  pkg_check_modules(SDL2 QUIET IMPORTED_TARGET GLOBAL sdl2)
  if(SDL2_FOUND)
    set(ZEPMORL_WITH_WINDOW ON)
  else()
    zepmorl_left_out("the window program" "SDL2 is missing (Debian package libsdl2-dev)")
  endif()
endif()
