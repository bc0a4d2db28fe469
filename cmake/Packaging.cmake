# Installs the man pages and the bash completions of zarn and zarn-undo next to the
# binaries, and describes the Debian package that `make package` (cpack -G DEB) builds
# from the install tree.

# The man pages, compressed the way Debian installs man pages. Without gzip
# the pages go in as they are; man reads both.
find_program(ZARN_GZIP gzip)
set(ZARN_MAN_PAGES_INSTALLED)
foreach(page zarn zarn-undo)
  set(source ${PROJECT_SOURCE_DIR}/docs/${page}.1)
  if(ZARN_GZIP)
    set(installed ${PROJECT_BINARY_DIR}/${page}.1.gz)
    add_custom_command(
      OUTPUT ${installed}
      COMMAND ${ZARN_GZIP} -9 -n -c ${source} > ${installed}
      DEPENDS ${source}
      COMMENT "Compressing the man page ${page}(1)"
      VERBATIM)
  else()
    set(installed ${source})
  endif()
  list(APPEND ZARN_MAN_PAGES_INSTALLED ${installed})
endforeach()
if(ZARN_GZIP)
  add_custom_target(zarn_man_pages ALL DEPENDS ${ZARN_MAN_PAGES_INSTALLED})
endif()
install(FILES ${ZARN_MAN_PAGES_INSTALLED} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

foreach(program zarn zarn-undo)
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/${program}.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program})
endforeach()

# What Debian asks of every package beside its files: the terms in
# machine-readable form, and the changelog, compressed (a native package's
# changelog.gz). The changelog's newest entry is this version's.
set(ZARN_DEB_DIR ${PROJECT_SOURCE_DIR}/cmake/deb)
file(STRINGS ${ZARN_DEB_DIR}/changelog ZARN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZARN_CHANGELOG_TOP MATCHES "^zarn \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog begins with \"${ZARN_CHANGELOG_TOP}\": "
                      "its newest entry must be version ${PROJECT_VERSION}")
endif()
install(FILES ${ZARN_DEB_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(ZARN_GZIP)
  set(ZARN_CHANGELOG_INSTALLED ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(
    OUTPUT ${ZARN_CHANGELOG_INSTALLED}
    COMMAND ${ZARN_GZIP} -9 -n -c ${ZARN_DEB_DIR}/changelog > ${ZARN_CHANGELOG_INSTALLED}
    DEPENDS ${ZARN_DEB_DIR}/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(zarn_changelog ALL DEPENDS ${ZARN_CHANGELOG_INSTALLED})
  install(FILES ${ZARN_CHANGELOG_INSTALLED} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${ZARN_DEB_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZARN_PACKAGE_MAINTAINER "zarn maintainers <maintainers@zarn.example.org>"
    CACHE STRING "The Maintainer of the Debian package, as NAME <ADDRESS>")
set(CPACK_PACKAGE_CONTACT "${ZARN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file photos and videos by capture date")
set(CPACK_PACKAGE_DESCRIPTION
    "zarn walks a source tree, recognises JPEG images and MP4 videos by their\n\
first bytes, reads each file's capture date through exiftool and copies or\n\
moves it into a destination laid out by a date template such as\n\
/archive/%YR/%mmmR. It never overwrites a file: clashing names get _001 to\n\
_100, and a file whose identical copy is already in place is skipped.\n\
zarn-undo takes back what a run filed, from the run's journal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# zarn runs exiftool for every media file; without it no file can be filed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libimage-exiftool-perl")
# The completion is only loaded where bash-completion is installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
# The shared libraries the binary links (libc, libstdc++, libssl, libutf8proc, libtinfo)
# are found by dpkg-shlibdeps, with the versions this build needs.
find_program(ZARN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZARN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(WARNING "dpkg-shlibdeps (package dpkg-dev) is missing: a .deb built now "
                  "declares libimage-exiftool-perl but not the shared libraries zarn links")
endif()

include(CPack)
