# SPDX-License-Identifier: MIT
# Run by `cmake --install` (and by cpack): installs the Python package into
# the Python directory for the prefix installed to, and the commands that
# import it from there. Set beforehand by PythonPackage.cmake:
#   VANTREL_PY_SOURCES      the package's files
#   VANTREL_PY_LAYOUT       "debian X.Y" or "other DIR" (DIR relative to the prefix)
#   VANTREL_PY_DIR          a directory given by the packager, or empty
#   VANTREL_PY_INTERPRETER  the commands' interpreter
#   VANTREL_PY_TEMPLATE     the commands' template
#   VANTREL_PY_WORK         a directory of the build tree to write them in
#   VANTREL_PY_BINDIR, VANTREL_PY_DATADIR  relative to the prefix or absolute
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(VANTREL_PY_DIR)
  set(package_dir "${VANTREL_PY_DIR}")
else()
  string(REPLACE " " ";" layout "${VANTREL_PY_LAYOUT}")
  list(GET layout 0 kind)
  list(GET layout 1 value)
  if(kind STREQUAL "debian" AND prefix STREQUAL "/usr")
    set(package_dir "lib/python3/dist-packages")
  elseif(kind STREQUAL "debian")
    set(package_dir "lib/python${value}/dist-packages")
  else()
    set(package_dir "${value}")
  endif()
endif()
foreach(dir package_dir VANTREL_PY_BINDIR VANTREL_PY_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${prefix}/${${dir}}")
  endif()
endforeach()
file(INSTALL ${VANTREL_PY_SOURCES} DESTINATION "${package_dir}/vantrel")

# The commands find the package by its path from their own directory.
file(RELATIVE_PATH PACKAGE_PATH "${VANTREL_PY_BINDIR}" "${package_dir}")
file(RELATIVE_PATH DATA_PATH "${VANTREL_PY_BINDIR}" "${VANTREL_PY_DATADIR}/vantrel")
set(INTERPRETER "${VANTREL_PY_INTERPRETER}")
set(commands)
foreach(entry "top|top|the live view" "bar|bar|the status-bar module"
              "exporter|exporter|the Prometheus exporter")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 COMMAND)
  list(GET entry 1 MODULE)
  list(GET entry 2 SUMMARY)
  set(COMMAND "vantrel-${COMMAND}")
  set(IMPORT_MAIN "from vantrel.${MODULE} import main")
  if(MODULE STREQUAL "top")
    # Until the package has a live view of its own: the one of earlier releases.
    set(IMPORT_MAIN "try:
    from vantrel.top import main
except ModuleNotFoundError as error:
    if error.name != \"vantrel.top\":
        raise
    import runpy
    sys.argv[0] = os.path.join(HERE, \"${DATA_PATH}\", \"monitor.py\")
    runpy.run_path(sys.argv[0], run_name=\"__main__\")
    sys.exit(0)")
  endif()
  configure_file("${VANTREL_PY_TEMPLATE}" "${VANTREL_PY_WORK}/${COMMAND}" @ONLY)
  list(APPEND commands "${VANTREL_PY_WORK}/${COMMAND}")
endforeach()
file(INSTALL ${commands} DESTINATION "${VANTREL_PY_BINDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
