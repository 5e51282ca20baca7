# Install rules, the manual page and the Debian package.
#
#   cmake --install build/release --prefix /usr        (DESTDIR is honoured)
#   (cd build/release && cpack -G DEB)                 (or scripts/package)

include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

install(TARGETS zepmorl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, zepmorl(6). It is gzipped at build time when gzip is there
# (-n leaves the name and time out, so the same page always gives the same
# bytes), as Debian's packages carry their pages; without gzip it installs plain.
set(ZEPMORL_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/man/zepmorl.6)
find_program(ZEPMORL_GZIP gzip)
if(ZEPMORL_GZIP)
  set(ZEPMORL_MANPAGE ${PROJECT_BINARY_DIR}/man/zepmorl.6.gz)
  add_custom_command(
    OUTPUT ${ZEPMORL_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${ZEPMORL_MANPAGE_SOURCE} ${PROJECT_BINARY_DIR}/man/zepmorl.6
    COMMAND ${ZEPMORL_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/man/zepmorl.6
    DEPENDS ${ZEPMORL_MANPAGE_SOURCE}
    COMMENT "Compressing the manual page zepmorl.6"
    VERBATIM)
  add_custom_target(zepmorl_manpage ALL DEPENDS ${ZEPMORL_MANPAGE})
else()
  set(ZEPMORL_MANPAGE ${ZEPMORL_MANPAGE_SOURCE})
endif()
install(FILES ${ZEPMORL_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)

# The window program beside it: its page is zepmorl(6) by a .so request, its
# desktop entry and its icon (drawn at build time, window/CMakeLists.txt).
install(TARGETS zepmorl-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(ZEPMORL_WINDOW_PAGE_SOURCE ${PROJECT_SOURCE_DIR}/window/zepmorl-window.6)
if(ZEPMORL_GZIP)
  set(ZEPMORL_WINDOW_PAGE ${PROJECT_BINARY_DIR}/man/zepmorl-window.6.gz)
  add_custom_command(
    OUTPUT ${ZEPMORL_WINDOW_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${ZEPMORL_WINDOW_PAGE_SOURCE} ${PROJECT_BINARY_DIR}/man/zepmorl-window.6
    COMMAND ${ZEPMORL_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/man/zepmorl-window.6
    DEPENDS ${ZEPMORL_WINDOW_PAGE_SOURCE}
    VERBATIM)
  add_custom_target(zepmorl_window_manpage ALL DEPENDS ${ZEPMORL_WINDOW_PAGE})
else()
  set(ZEPMORL_WINDOW_PAGE ${ZEPMORL_WINDOW_PAGE_SOURCE})
endif()
install(FILES ${ZEPMORL_WINDOW_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${PROJECT_SOURCE_DIR}/window/zepmorl-window.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZEPMORL_WINDOW_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/${ZEPMORL_WINDOW_ICON_DIR}
        RENAME zepmorl-window.png)

# The Debian package (cpack -G DEB). CPACK_* must be set before include(CPack).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zepmorl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zepmorl developers")
set(CPACK_PACKAGE_CONTACT "zepmorl developers <zepmorl@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "replay of an old DOS packet-radio host program's screens")
# Debian's long description: lines of at most 79 characters, an empty line
# between paragraphs (CPack indents them and turns the empty line into " ."),
# and no double quote (CPack does not escape it when it writes its config).
set(CPACK_PACKAGE_DESCRIPTION [=[
zepmorl plays, in a terminal, what the operator of an old DOS-era packet-radio
host program saw: a title card in a 16-colour graphics style, a start-up log,
two 'damaged file' prompts that ask for the operator's callsign and name, the
host program's 80x25 terminal screen, and a scripted AX.25 connection to a
mailbox that greets the operator by name.

It is a harmless imitation: it opens no serial port and no network, reads and
writes no file, and sends nothing over any radio. It needs a terminal of at
least 80x24 with UTF-8, 24-bit colour and blinking text.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME zepmorl)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The licences go with the package as Debian's machine-readable copyright file.
# It is a component left out of a plain install (which stays the program and its
# page), and the package takes it besides everything else.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian_package EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian_package;/")

include(CPack)

# Tests: install into a scratch DESTDIR, and build the package and look inside.
if(ZEPMORL_TESTS)
  find_program(ZEPMORL_GROFF groff)
  find_program(ZEPMORL_MANDOC mandoc)
  set(ZEPMORL_INSTALL_TEST_DIR ${PROJECT_SOURCE_DIR}/tests/install)

  add_test(NAME install.destdir
    COMMAND sh ${ZEPMORL_INSTALL_TEST_DIR}/install_test.sh
      ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${ZEPMORL_MANPAGE_SOURCE}
      "${ZEPMORL_GROFF}" "${ZEPMORL_MANDOC}")

  add_test(NAME install.debian_package
    COMMAND sh ${ZEPMORL_INSTALL_TEST_DIR}/package_test.sh
      ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})

  set_tests_properties(install.destdir install.debian_package PROPERTIES
    LABELS install TIMEOUT 120)
endif()
