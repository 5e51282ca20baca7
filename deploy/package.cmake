# The Debian package zepmorl-server (component zepmorl-server), included by
# cmake/packaging.cmake before include(CPack).
set(ZEPMORL_SERVER_DEBIAN ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_NAME zepmorl-server)
set(CPACK_DEBIAN_ZEPMORL-SERVER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_SECTION games)
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_DEPENDS
  "zepmorl (= ${PROJECT_VERSION}), openssh-server (>= 1:9.2), inetutils-telnetd, systemd, adduser, passwd")
set(CPACK_DEBIAN_ZEPMORL-SERVER_DESCRIPTION [=[zepmorl show served over SSH and telnet by the stock daemons
zepmorl-server serves the zepmorl terminal show to visitors through the stock
daemons: an sshd drop-in lets the account zepmorl in with no password or key
and runs nothing but the show (no command, subsystem or forwarding), and a
systemd socket starts telnetd per connection to run the show instead of login.

The show runs as the unprivileged system account zepmorl with no home; the
telnet units confine it and cap the connections overall and per address, and
every session ends after a bounded time. The telnet socket is not enabled on
installation: see /usr/share/doc/zepmorl-server/README.md.]=])
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_CONTROL_EXTRA
  ${ZEPMORL_SERVER_DEBIAN}/postinst ${ZEPMORL_SERVER_DEBIAN}/prerm ${ZEPMORL_SERVER_DEBIAN}/postrm
  ${ZEPMORL_SERVER_DEBIAN}/conffiles)
# The maintainer scripts keep their modes (0755), conffiles its 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
