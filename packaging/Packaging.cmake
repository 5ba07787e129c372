# What a system install holds besides the executable and its resource folder
# (both installed with the executable's target), and the Debian package made
# from that install by CPack. Paths are relative to the install prefix, so the
# .deb (prefix /usr) and `make install` (prefix /usr/local) lay out alike; the
# resource folder is share/kestrova-diagnostic-utility beside bin, where
# GWBundle looks first.
#
# The polkit action is configured and installed to share/polkit-1/actions by
# the executable's CMakeLists, next to the window that asks for it; with the
# .deb's prefix it lands in /usr/share/polkit-1/actions, where polkitd reads
# actions.

set(_pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(KESTROVA_RESOURCE_FOLDER "${CMAKE_INSTALL_PREFIX}/share/kestrova-diagnostic-utility")

# The man page, with this build's version and folders, gzipped as Debian wants.
configure_file(${_pkg_dir}/kestrova-diag.1 ${_pkg_out}/kestrova-diag.1 @ONLY)
add_custom_command(OUTPUT ${_pkg_out}/kestrova-diag.1.gz
  COMMAND gzip -9nc ${_pkg_out}/kestrova-diag.1 > ${_pkg_out}/kestrova-diag.1.gz
  DEPENDS ${_pkg_out}/kestrova-diag.1
  VERBATIM)
add_custom_target(kestrova_man_page ALL DEPENDS ${_pkg_out}/kestrova-diag.1.gz)
install(FILES ${_pkg_out}/kestrova-diag.1.gz DESTINATION share/man/man1)

install(FILES ${_pkg_dir}/kestrova-diag.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/Resources/kestrova-diag.svg DESTINATION share/icons/hicolor/scalable/apps)
# The same icon drawn at the sizes docks and menus ask for, for desktops
# that do not draw SVG icons.
foreach(_size 16 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/Resources/kestrova-diag-${_size}.png
    DESTINATION share/icons/hicolor/${_size}x${_size}/apps RENAME kestrova-diag.png)
endforeach()
# Debian wants the package's changelog beside its copyright, gzipped.
configure_file(${_pkg_dir}/changelog.Debian ${_pkg_out}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${_pkg_out}/changelog.Debian.gz
  COMMAND gzip -9nc ${_pkg_out}/changelog.Debian > ${_pkg_out}/changelog.Debian.gz
  DEPENDS ${_pkg_out}/changelog.Debian
  VERBATIM)
add_custom_target(kestrova_changelog ALL DEPENDS ${_pkg_out}/changelog.Debian.gz)
install(FILES ${_pkg_dir}/copyright ${_pkg_out}/changelog.Debian.gz DESTINATION share/doc/kestrova-diag)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova-diag)
set(CPACK_PACKAGE_VENDOR "Holvek")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrova Developer <dev@kestrova.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "diagnostic utility for Kestrova print sharing")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Collects a diagnostic zip archive of Kestrova's and CUPS' logs, configuration,\n"
  "spool metadata and system facts, prints a network and DNS-SD report, switches\n"
  "CUPS debug logging and prints a test page. One executable is both the desktop\n"
  "window and the command-line tool.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)  # the release in changelog.Debian
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links (libplist, libcups2, libavahi-client3, libssl3, zlib,
# libuuid, Qt 6 once the window is built) are found by dpkg-shlibdeps; the
# tools it runs are named here. zip makes the archive, ping and dig make the
# network report's tests, avahi-browse lists the announced services, cupsctl
# switches CUPS debug logging, and dbus-send and xdg-open show a saved
# archive in the file manager; the others add facts when present.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "zip, iputils-ping, bind9-dnsutils | dnsutils, avahi-utils, cups-client, dbus-bin, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iproute2, procps, pkexec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "avahi-daemon, lshw, net-tools, nftables, iw")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
