# SPDX-License-Identifier: MIT
# The Python package (python/vantrel) and the commands built on it:
#   <python dir>/vantrel/...       the package, where the interpreter finds it
#   bin/vantrel-top, bin/vantrel-bar, bin/vantrel-exporter
#                                  the frontends, which import the package
#                                  installed with them whatever the prefix
# The Python directory is chosen when installing, for the prefix installed
# to (cmake/InstallPython.cmake): under a Debian interpreter
# lib/python3/dist-packages for /usr and lib/python3.X/dist-packages for any
# other prefix (/usr/local/lib/python3.X/dist-packages is on its path),
# elsewhere the interpreter's purelib directory for the prefix.
# VANTREL_PYTHON_DIR sets it instead (relative to the prefix, or absolute).
set(VANTREL_PYTHON "" CACHE STRING
    "Interpreter the installed commands run with (default /usr/bin/python3 where it exists)")
set(VANTREL_PYTHON_DIR "" CACHE STRING
    "Directory the Python package is installed in, relative to the prefix (default: chosen for the interpreter)")
set(vantrel_python "${VANTREL_PYTHON}")
if(NOT vantrel_python)
  if(EXISTS /usr/bin/python3)
    set(vantrel_python /usr/bin/python3)
  else()
    find_package(Python3 COMPONENTS Interpreter)
    set(vantrel_python "${Python3_EXECUTABLE}")
  endif()
endif()
set(vantrel_python_layout "")
if(vantrel_python AND NOT VANTREL_PYTHON_DIR)
  # "debian VERSION" or "other PURELIB-RELATIVE-TO-THE-PREFIX".
  execute_process(
    COMMAND "${vantrel_python}" -c [[
import os, sys, sysconfig
if "deb_system" in sysconfig.get_scheme_names():
    print("debian", "%d.%d" % sys.version_info[:2])
else:
    base = {"base": "/P", "platbase": "/P", "installed_base": "/P", "installed_platbase": "/P"}
    print("other", os.path.relpath(sysconfig.get_path("purelib", vars=base), "/P"))
]]
    OUTPUT_VARIABLE vantrel_python_layout OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE vantrel_python_status ERROR_QUIET)
  if(NOT vantrel_python_status EQUAL 0)
    set(vantrel_python_layout "")
  endif()
endif()
if(NOT vantrel_python_layout)
  set(vantrel_python_layout "other lib/python3/dist-packages")
endif()
if(NOT vantrel_python)
  set(vantrel_python "/usr/bin/env python3")
endif()

file(GLOB vantrel_python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/vantrel/*.py)
install(CODE "
  set(VANTREL_PY_SOURCES \"${vantrel_python_sources}\")
  set(VANTREL_PY_LAYOUT \"${vantrel_python_layout}\")
  set(VANTREL_PY_DIR \"${VANTREL_PYTHON_DIR}\")
  set(VANTREL_PY_INTERPRETER \"${vantrel_python}\")
  set(VANTREL_PY_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/python-command.in\")
  set(VANTREL_PY_WORK \"${PROJECT_BINARY_DIR}/python-commands\")
  set(VANTREL_PY_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VANTREL_PY_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallPython.cmake)

# The scripts of earlier releases, at their old paths for one more release:
# each runs its command's code from the package.
install(PROGRAMS examples/vantrel_bar.py examples/vantrel_exporter.py examples/monitor.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel)
install(FILES examples/vantrel_path.py DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel)
