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
  "zepmorl (= ${PROJECT_VERSION}), openssh-server (>= 1:9.2), inetutils-telnetd, systemd, adduser, passwd, libpam-modules")
set(CPACK_DEBIAN_ZEPMORL-SERVER_DESCRIPTION [=[zepmorl show served over SSH and telnet by the stock daemons
zepmorl-server serves the zepmorl terminal show to visitors through the stock
daemons: an sshd instance of its own, on port 2222, lets the account zepmorl in
with no password or key and runs nothing but the show (no command, subsystem
or forwarding), and a systemd socket starts telnetd per connection to run the
show instead of login. The administrator's own sshd is left as it was.

The show runs as the locked, unprivileged system account zepmorl; the units
confine it, every session takes a place under caps shared by both daemons,
overall and per source address, and every stage of a session has a time
bound. The telnet socket is not enabled on installation: see
/usr/share/doc/zepmorl-server/README.md.]=])
set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_CONTROL_EXTRA
  ${ZEPMORL_SERVER_DEBIAN}/postinst ${ZEPMORL_SERVER_DEBIAN}/prerm ${ZEPMORL_SERVER_DEBIAN}/postrm
  ${ZEPMORL_SERVER_DEBIAN}/conffiles)
# The maintainer scripts keep their modes (0755), conffiles its 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
