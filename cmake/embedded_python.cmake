# The embedded Python runtime of the packaged launcher finds the system's Python installation
# (the one pkg-config's python3-embed describes) rather than searching around the executable.
if(NOT WIN32)
  pkg_get_variable(BRELLIUM_PYTHON_PREFIX python3-embed prefix)
  if(BRELLIUM_PYTHON_PREFIX)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/launcher/app/python_runtime_posix.cpp APPEND PROPERTY
      COMPILE_DEFINITIONS BRELLIUM_PYTHON_HOME="${BRELLIUM_PYTHON_PREFIX}")
  endif()
endif()

# The packaged launcher carries the Python runtime inside the executable, as /usr/bin/python3
# does: the static (position-independent) libpython, every member of it, with the executable's
# symbols exported (ENABLE_EXPORTS) for the interpreter's extension modules. This saves the
# relocation of the shared libpython at every start. Without the archive the launcher uses the
# shared library. The options come before the objects, so the shared library is left unused.
if(NOT WIN32 AND NOT BRELLIUM_SHARED_PYTHON)
  pkg_get_variable(BRELLIUM_PYTHON_ARCHIVE_PREFIX python3-embed prefix)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" BRELLIUM_PYTHON_VERSION "${PYEMBED_VERSION}")
  file(GLOB BRELLIUM_PYTHON_ARCHIVE
    "${BRELLIUM_PYTHON_ARCHIVE_PREFIX}/lib/python${BRELLIUM_PYTHON_VERSION}/config-${BRELLIUM_PYTHON_VERSION}*/libpython${BRELLIUM_PYTHON_VERSION}-pic.a")
  if(BRELLIUM_PYTHON_ARCHIVE)
    list(GET BRELLIUM_PYTHON_ARCHIVE 0 BRELLIUM_PYTHON_ARCHIVE)
    message(STATUS "brellium_launcher embeds ${BRELLIUM_PYTHON_ARCHIVE}")
    target_link_options(brellium_launcher PRIVATE
      "LINKER:--as-needed" "LINKER:--whole-archive" "${BRELLIUM_PYTHON_ARCHIVE}" "LINKER:--no-whole-archive")
    target_link_libraries(brellium_launcher PRIVATE z expat m dl util Threads::Threads)
  endif()
endif()
