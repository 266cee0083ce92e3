# SPDX-License-Identifier: MIT
# Installation of everything beside the binary, and the Debian package.
#
# Included from the top-level CMakeLists.txt after GNUInstallDirs and the
# binary's install rule. `cmake --install` puts:
#   bin/vantrel                                   (top level)
#   share/man/man1/vantrel.1.gz                    the manual page
#   share/doc/vantrel/{README.md,protocol.md,prometheus.md}  the documentation
#   share/doc/vantrel/{copyright,changelog.gz}     the licence and the changelog
#   share/doc/vantrel/examples/{monitor.py,vantrel_bar.py,vantrel_path.py}
#                                                  the frontends' scripts of earlier
#                                                  releases (also in share/vantrel)
# and, from cmake/PythonPackage.cmake, the Python package and the commands
# vantrel-top, vantrel-bar and vantrel-exporter.
#   share/doc/vantrel/examples/vantrel-exporter.service  the exporter's unit
#   share/bash-completion/completions/vantrel      the bash completion
# and `cpack -G DEB` in the build directory makes vantrel_<version>_<arch>.deb.

# The manual page names the documentation directory of the prefix it is
# installed under, so it is written at install time (cmake/InstallManPage.cmake).
find_program(VANTREL_GZIP gzip)
install(CODE "
  set(VANTREL_MAN_SOURCE \"${PROJECT_SOURCE_DIR}/docs/vantrel.1\")
  set(VANTREL_MAN_WORK \"${PROJECT_BINARY_DIR}/man\")
  set(VANTREL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(VANTREL_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(VANTREL_GZIP \"${VANTREL_GZIP}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallManPage.cmake)

set(VANTREL_DOCS ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/prometheus.md
    ${PROJECT_SOURCE_DIR}/docs/python-client.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
  list(APPEND VANTREL_DOCS ${PROJECT_SOURCE_DIR}/README.md)
endif()
install(FILES ${VANTREL_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence is the package's copyright file. The changelog is CHANGELOG.md
# in the form of a Debian changelog (cmake/DebianChangelog.cmake), installed
# compressed as Debian packages carry it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
set(VANTREL_DEB_MAINTAINER "vantrel maintainers <maintainers@vantrel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(VANTREL_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog)
set(VANTREL_CHANGELOG_COMMANDS
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${VANTREL_CHANGELOG}
            -DPACKAGE=vantrel -DMAINTAINER=${VANTREL_DEB_MAINTAINER}
            -P ${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake)
if(VANTREL_GZIP)
  list(APPEND VANTREL_CHANGELOG_COMMANDS COMMAND ${VANTREL_GZIP} -9 -n -f ${VANTREL_CHANGELOG})
  string(APPEND VANTREL_CHANGELOG .gz)
endif()
add_custom_command(
  OUTPUT ${VANTREL_CHANGELOG}
  ${VANTREL_CHANGELOG_COMMANDS}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake
  COMMENT "Writing the changelog"
  VERBATIM)
add_custom_target(vantrel_changelog ALL DEPENDS ${VANTREL_CHANGELOG})
# Building the program alone is enough for `cmake --install`.
add_dependencies(vantrel vantrel_changelog)
install(FILES ${VANTREL_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/monitor.py ${PROJECT_SOURCE_DIR}/examples/vantrel_bar.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vantrel_path.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vantrel-exporter.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(FILES ${PROJECT_SOURCE_DIR}/completions/vantrel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vantrel)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vantrel maintainers")
set(CPACK_PACKAGE_CONTACT "${VANTREL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sampler of Linux system statistics for status bars and monitors")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME vantrel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description. CPack puts the summary in front of it as the
# synopsis line and indents the lines by one blank in the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vantrel reads the kernel's proc and sys file systems and writes CPU, memory,
network, disk, process, temperature, storage, CPU package energy and GPU
statistics to standard output as tab-separated records, one per line. A
status bar runs it once per update; a system monitor keeps one reader
process open and requests snapshots. The records carry cumulative counters
and a time base, from which the consumer derives rates.")
# The C++ runtime is linked statically; the binary needs only the C library
# (libdl is part of it). The dependency is written explicitly, because
# dpkg-shlibdeps is often missing on a fresh build machine: at packaging time
# the newest GLIBC_x.y symbol version the built binary refers to becomes the
# lower bound (2.36 with g++ 12 on glibc 2.36, whose static runtime calls
# arc4random), with VANTREL_DEB_LIBC_MINIMUM as the fallback when objdump
# cannot tell. Set VANTREL_DEB_SHLIBDEPS=ON to let dpkg-shlibdeps decide.
option(VANTREL_DEB_SHLIBDEPS "Compute the Debian package dependencies with dpkg-shlibdeps" OFF)
set(VANTREL_DEB_LIBC_MINIMUM 2.36 CACHE STRING
    "libc6 version the package depends on when the binary cannot be inspected")
if(VANTREL_DEB_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${VANTREL_DEB_LIBC_MINIMUM})")
  set(CPACK_VANTREL_BINARY "${PROJECT_BINARY_DIR}/vantrel")
  set(CPACK_VANTREL_OBJDUMP "${CMAKE_OBJDUMP}")
  set(CPACK_VANTREL_LIBC_MINIMUM "${VANTREL_DEB_LIBC_MINIMUM}")
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/VantrelPackageDepends.cmake")
  file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" [==[
# Written by cmake/Packaging.cmake; read by cpack for every generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_VANTREL_OBJDUMP AND EXISTS "${CPACK_VANTREL_BINARY}")
  execute_process(COMMAND "${CPACK_VANTREL_OBJDUMP}" -T "${CPACK_VANTREL_BINARY}"
                  OUTPUT_VARIABLE vantrel_symbols RESULT_VARIABLE vantrel_result ERROR_QUIET)
  if(vantrel_result EQUAL 0)
    string(REGEX MATCHALL "GLIBC_[0-9]+([.][0-9]+)+" vantrel_versions "${vantrel_symbols}")
    set(vantrel_highest 0)
    foreach(vantrel_version IN LISTS vantrel_versions)
      string(REPLACE "GLIBC_" "" vantrel_version "${vantrel_version}")
      if(vantrel_version VERSION_GREATER vantrel_highest)
        set(vantrel_highest "${vantrel_version}")
      endif()
    endforeach()
    if(vantrel_highest VERSION_GREATER 0)
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${vantrel_highest})")
    endif()
  endif()
endif()
]==])
endif()
# The frontends (vantrel-top, vantrel-bar, vantrel-exporter) and their
# package are Python; the program itself needs no Python.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "hwdata, bash-completion")

include(CPack)
