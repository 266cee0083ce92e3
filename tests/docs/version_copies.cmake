# SPDX-License-Identifier: MIT
# Every "vantrel <version>" and "vantrel_<version>_" in the documentation must
# name the project's version, each file must name it at least once, and the
# changelog must start with it.
# Usage: cmake -DVERSION=x.y.z -DSOURCE_DIR=<repository> -P version_copies.cmake
set(problems "")
foreach(file README.md HACKING.md docs/protocol.md docs/vantrel.1)
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REGEX MATCHALL "vantrel[ _][0-9]+\\.[0-9]+\\.[0-9]+" copies "${text}")
  if(NOT copies)
    string(APPEND problems "\n  ${file} names no version")
  endif()
  foreach(copy IN LISTS copies)
    string(REGEX REPLACE "^vantrel[ _]" "" copy "${copy}")
    if(NOT copy STREQUAL VERSION)
      string(APPEND problems "\n  ${file} names ${copy}")
    endif()
  endforeach()
endforeach()
file(STRINGS "${SOURCE_DIR}/CHANGELOG.md" headings REGEX "^## ")
list(GET headings 0 latest)
if(NOT latest MATCHES "^## ${VERSION}( |$)")
  string(APPEND problems "\n  CHANGELOG.md starts with '${latest}'")
endif()
if(problems)
  message(FATAL_ERROR "The project's version is ${VERSION}, but:${problems}")
endif()
