# Install rules, the manual pages and the Debian packages.
#
#   cmake --install build/release --prefix /usr --strip  (DESTDIR is honoured)
#   (cd build/release && cpack -G DEB)                   (or scripts/package)
#
# Each program is a component and a package of its own: zepmorl (the terminal
# show), zepmorl-window (the window, which brings SDL), zepmorl-server (the
# daemons' configuration, from deploy/). Games go to games/ under the prefix.

include(GNUInstallDirs)
set(ZEPMORL_GAMES_DIR games)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# A file gzipped at build time as Debian's packages carry pages and changelogs
# (-n leaves the name and time out, so the same source gives the same bytes).
find_program(ZEPMORL_GZIP gzip REQUIRED)
function(zepmorl_gzipped source name out_var)
  set(out ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/packaging/${name}
    COMMAND ${ZEPMORL_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/packaging/${name}
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "zepmorl_gz_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${out})
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

set(ZEPMORL_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/man/zepmorl.6)
zepmorl_gzipped(${ZEPMORL_MANPAGE_SOURCE} zepmorl.6 zepmorl_page)
zepmorl_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog changelog changelog)

# Debian's own files of a package: its copyright and its changelog. They are
# left out of a plain install, which stays the programs and their pages.
function(zepmorl_package_docs component)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

install(TARGETS zepmorl RUNTIME DESTINATION ${ZEPMORL_GAMES_DIR} COMPONENT zepmorl)
install(FILES ${zepmorl_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6 COMPONENT zepmorl)
zepmorl_package_docs(zepmorl)
set(components zepmorl)

# The window program, where its libraries were there to build it: its page is
# zepmorl(6) by a .so request, its desktop entry and its icon drawn from the title card.
if(TARGET zepmorl-window)
  zepmorl_gzipped(${PROJECT_SOURCE_DIR}/man/zepmorl-window.6 zepmorl-window.6 window_page)
  install(TARGETS zepmorl-window RUNTIME DESTINATION ${ZEPMORL_GAMES_DIR} COMPONENT zepmorl-window)
  install(FILES ${window_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6 COMPONENT zepmorl-window)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zepmorl-window.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT zepmorl-window)
  install(FILES ${ZEPMORL_WINDOW_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/${ZEPMORL_WINDOW_ICON_DIR}
          RENAME zepmorl-window.png COMPONENT zepmorl-window)
  zepmorl_package_docs(zepmorl-window)
  list(APPEND components zepmorl-window)
endif()

# The Debian packages (cpack -G DEB). CPACK_* must be set before include(CPack).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME zepmorl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zepmorl developers")
set(CPACK_PACKAGE_CONTACT "zepmorl developers <zepmorl@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian's descriptions: a synopsis line, then paragraphs of lines of at most 79
# characters with an empty line between them (CPack indents them and turns the
# empty line into " ."); no double quote, which CPack does not escape.
set(CPACK_DEBIAN_ZEPMORL_PACKAGE_NAME zepmorl)
# The terminal types beyond ncurses-base's few (xterm-direct, putty, alacritty,
# kitty, ...): without them the show still plays, in eight colours.
set(CPACK_DEBIAN_ZEPMORL_PACKAGE_RECOMMENDS ncurses-term)
set(CPACK_DEBIAN_ZEPMORL_DESCRIPTION [=[replay of an old DOS packet-radio host program's screens
zepmorl plays, in a terminal, what the operator of an old DOS-era packet-radio
host program saw: a title card in a 16-colour graphics style, a start-up log,
two 'damaged file' prompts that ask for the operator's callsign and name, the
host program's 80x25 terminal screen, and a scripted AX.25 connection to a
mailbox that greets the operator by name.

It is a harmless imitation: it opens no serial port and no network, reads and
writes no file, and sends nothing over any radio. It needs a colour terminal
of at least 80x24 with UTF-8.]=])

set(CPACK_DEBIAN_ZEPMORL-WINDOW_PACKAGE_NAME zepmorl-window)
# Its manual page is the terminal show's, which that package holds.
set(CPACK_DEBIAN_ZEPMORL-WINDOW_PACKAGE_DEPENDS "zepmorl (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_ZEPMORL-WINDOW_DESCRIPTION [=[replay of an old DOS packet-radio host program's screens, in a window
zepmorl-window plays the show of zepmorl as the PC's own screen in a desktop
window: the EGA title card and the VGA text screen drawn with the VGA BIOS
fonts, kept 4:3 and sharply scaled, with the bell as a tone.

It opens no serial port and no network, and reads and writes no file.]=])

include(${PROJECT_SOURCE_DIR}/deploy/package.cmake OPTIONAL RESULT_VARIABLE server_package)
if(server_package)
  # The visitors' terminal types, looked up as the host's own are.
  set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_RECOMMENDS ncurses-term)
  zepmorl_package_docs(zepmorl-server)
  list(APPEND components zepmorl-server)
endif()
include(${PROJECT_SOURCE_DIR}/deploy/daemon-package.cmake OPTIONAL)
set(CPACK_COMPONENTS_ALL ${components})

include(CPack)

# Tests: install into a scratch DESTDIR, and build the packages and look inside.
if(ZEPMORL_BUILD_TESTS)
  find_program(ZEPMORL_GROFF groff)
  find_program(ZEPMORL_MANDOC mandoc)
  find_program(ZEPMORL_LINTIAN lintian)
  set(ZEPMORL_INSTALL_TEST_DIR ${PROJECT_SOURCE_DIR}/tests/install)

  add_test(NAME install.destdir
    COMMAND sh ${ZEPMORL_INSTALL_TEST_DIR}/install_test.sh
      ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${ZEPMORL_MANPAGE_SOURCE}
      "${ZEPMORL_GROFF}" "${ZEPMORL_MANDOC}")

  set_tests_properties(install.destdir PROPERTIES LABELS install TIMEOUT 300)

  # The packages as Debian takes them, from a build made as they are made (not
  # the sanitizers' build, whose programs need the sanitizers' runtimes).
  if(ZEPMORL_HARDENED)
    add_test(NAME install.debian_package
      COMMAND sh ${ZEPMORL_INSTALL_TEST_DIR}/package_test.sh
        ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} "${ZEPMORL_LINTIAN}")
    set_tests_properties(install.debian_package PROPERTIES LABELS install TIMEOUT 300)
  endif()
endif()
