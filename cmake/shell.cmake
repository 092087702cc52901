# The embedded Python runtime of the packaged launcher finds the system's Python installation
# (the one pkg-config's python3-embed describes) rather than searching around the executable.
if(NOT WIN32)
  pkg_get_variable(BRELLIUM_PYTHON_PREFIX python3-embed prefix)
  if(BRELLIUM_PYTHON_PREFIX)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/launcher/shell/embedded_python.cpp APPEND PROPERTY
      COMPILE_DEFINITIONS BRELLIUM_PYTHON_HOME="${BRELLIUM_PYTHON_PREFIX}")
  endif()
endif()
