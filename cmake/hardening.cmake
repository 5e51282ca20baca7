# Debian's hardening flags, as its packages are built: position-independent
# code, stack protector, fortified functions, read-only relocations and
# immediate binding (hardening=+all), taken from dpkg-buildflags. Sets
# ZEPMORL_HARDENED where they are used.
if(ZEPMORL_HARDENING STREQUAL OFF OR EMSCRIPTEN OR ZEPMORL_FUZZ)
  return()
endif()
find_program(ZEPMORL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT ZEPMORL_DPKG_BUILDFLAGS)
  if(ZEPMORL_HARDENING STREQUAL ON)
    message(FATAL_ERROR "dpkg-buildflags is missing (Debian package dpkg-dev)")
  endif()
  message(STATUS "Building without Debian's hardening flags: dpkg-buildflags is missing (dpkg-dev)")
  return()
endif()

function(zepmorl_buildflags kind out_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${ZEPMORL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # The build type sets the optimisation and the debug information.
  string(REGEX REPLACE "(^| )-(O[0-9s]?|g)( |$)" " " flags "${flags}")
  set(${out_var} "${flags}" PARENT_SCOPE)
endfunction()
zepmorl_buildflags(CPPFLAGS cppflags)
zepmorl_buildflags(CXXFLAGS cxxflags)
zepmorl_buildflags(LDFLAGS ldflags)
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(ZEPMORL_HARDENED ON)
