# What zepmorl-daemon adds to the package zepmorl-server (included by
# cmake/packaging.cmake after deploy/package.cmake): a program of its own, so
# the package is built for the machine's architecture with its libraries' dependencies.
if(ZEPMORL_WITH_DAEMON)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE zepmorl_daemon_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(zepmorl_daemon_arch)
    set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_ARCHITECTURE ${zepmorl_daemon_arch})
  endif()
  set(CPACK_DEBIAN_ZEPMORL-SERVER_PACKAGE_SHLIBDEPS ON)
  string(APPEND CPACK_DEBIAN_ZEPMORL-SERVER_DESCRIPTION [=[

It also holds zepmorl-daemon, which serves every visitor, over telnet and SSH,
from a few worker processes: its systemd sockets are not enabled on
installation either.]=])
endif()
