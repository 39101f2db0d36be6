# `cpack` builds one Debian package: the library, its headers and CMake and
# pkg-config files, the operator's command when it is built, a sudoers
# example and a systemd unit as documentation only, and the firewall lock (tmpfiles.d) with its
# group, made by the postinst. Never the demo (see install.cmake).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR orvane)
set(CPACK_PACKAGE_CONTACT "sentrel maintainers <sentrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A C++17 library that bans abusive addresses in the host firewall through ufw and lifts the bans after a set time.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The firewall commands run `sudo ufw`; the C and C++ runtimes, libnftables
# and hiredis come from dpkg-shlibdeps, and a shared libsentrel gets a shlibs
# entry of its own. A fleet's Redis server may run on another machine.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ufw, sudo")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# CPack's own postinst and postrm run ldconfig for the shared library; a
# postinst or postrm of ours in CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA replaces
# them and must run it too.
# Read by cpack itself: without dpkg-shlibdeps, CPack would quietly drop
# those dependencies.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-tools.cmake)
include(CPack)
