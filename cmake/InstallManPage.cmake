# SPDX-License-Identifier: MIT
# Run by `cmake --install` (and by cpack): installs the manual page with the
# documentation directory of the prefix it is installed under, compressed as
# Debian packages carry manual pages. Set beforehand by Packaging.cmake:
#   VANTREL_MAN_SOURCE  the page as written (naming /usr/share/doc/vantrel)
#   VANTREL_MAN_WORK    a directory of the build tree to prepare it in
#   VANTREL_DOCDIR      the documentation directory, relative to the prefix or absolute
#   VANTREL_MANDIR      the manual directory, relative to the prefix or absolute
#   VANTREL_GZIP        gzip, or empty to install the page uncompressed
foreach(dir VANTREL_DOCDIR VANTREL_MANDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(READ "${VANTREL_MAN_SOURCE}" page)
string(REPLACE "/usr/share/doc/vantrel" "${VANTREL_DOCDIR}" page "${page}")
file(MAKE_DIRECTORY "${VANTREL_MAN_WORK}")
set(installed "${VANTREL_MAN_WORK}/vantrel.1")
file(WRITE "${installed}" "${page}")
if(VANTREL_GZIP)
  # -n keeps the name and time stamp out of the archive: builds are reproducible.
  execute_process(COMMAND "${VANTREL_GZIP}" -9 -n -f "${installed}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page failed: ${status}")
  endif()
  set(installed "${installed}.gz")
endif()
file(INSTALL "${installed}" DESTINATION "${VANTREL_MANDIR}/man1")
