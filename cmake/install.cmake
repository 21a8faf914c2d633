# What `cmake --install` puts in place and how `cpack -G DEB` packs it: the
# program and its manual page, nothing else.
include(GNUInstallDirs)

install(TARGETS tavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The page carries the version; it is installed compressed, as man(1) expects
# and Debian's policy asks (gzip -n: no name or time stamp, so the same
# source gives the same bytes).
set(TAVRIN_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/doc/tavrin.1 ${CMAKE_BINARY_DIR}/man/tavrin.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/man/tavrin.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/man/tavrin.1 > ${CMAKE_BINARY_DIR}/man/tavrin.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/man/tavrin.1
  VERBATIM)
add_custom_target(tavrin_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/tavrin.1.gz)
add_dependencies(tavrin tavrin_man)  # building the program alone is enough to install it
install(FILES ${CMAKE_BINARY_DIR}/man/tavrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(TAVRIN_MAINTAINER "tavrin developers <tavrin@localhost>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "four-deck DJ player for the terminal")
# The long description in lines of at most 80 columns, as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A full-screen terminal DJ player for PipeWire: four decks, each its own"
  "stream, with key-locked tempo and pitch, filter and reverb, waveform"
  "overviews, beat grids and SyncPlay, a searchable file selector and OSC"
  "control.")
set(CPACK_PACKAGE_CONTACT ${TAVRIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVRIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tavrin_VERSION_ARCH.deb
# Depends comes from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program runs without a sound server, silently; with one it plays.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire")
set(CPACK_STRIP_FILES ON)
include(CPack)
