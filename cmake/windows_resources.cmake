# The Windows resources of both launchers (windres): the application manifest (asInvoker,
# per-monitor DPI awareness, common controls 6, the supported Windows versions), the icon, and the
# version information, whose file version is BRELLIUM_LAUNCHER_VERSION (set it when building a
# release). The PE header carries no link time, so two builds of the same source are the same
# bytes.
if(WIN32)
  enable_language(RC)
  set(BRELLIUM_LAUNCHER_VERSION "1.0.0" CACHE STRING "The launcher's file version (up to four numbers)")
  string(REGEX MATCHALL "[0-9]+" brellium_version_parts "${BRELLIUM_LAUNCHER_VERSION}")
  list(APPEND brellium_version_parts 0 0 0 0)
  list(SUBLIST brellium_version_parts 0 4 brellium_version_parts)
  list(JOIN brellium_version_parts "," BRELLIUM_LAUNCHER_VERSION_COMMAS)
  list(JOIN brellium_version_parts "." BRELLIUM_LAUNCHER_FILE_VERSION)
  set(BRELLIUM_COMPANY "QRVX")
  set(BRELLIUM_PRODUCT "澈岚计算软件")
  set(BRELLIUM_ICON "${CMAKE_SOURCE_DIR}/launcher/resources/brellium.ico")
  set(BRELLIUM_MANIFEST "${CMAKE_BINARY_DIR}/resources/brellium_launcher.manifest")
  configure_file(${CMAKE_SOURCE_DIR}/launcher/resources/brellium_launcher.manifest.in ${BRELLIUM_MANIFEST} @ONLY)
  foreach(launcher brellium_launcher brellium_launcher_dev)
    set(BRELLIUM_TARGET ${launcher})
    if(launcher STREQUAL "brellium_launcher")
      set(BRELLIUM_FILE_DESCRIPTION "澈岚计算软件")
    else()
      set(BRELLIUM_FILE_DESCRIPTION "澈岚计算软件（开发版启动器）")
    endif()
    configure_file(${CMAKE_SOURCE_DIR}/launcher/resources/brellium_launcher.rc.in
                   ${CMAKE_BINARY_DIR}/resources/${launcher}.rc @ONLY)
    target_sources(${launcher} PRIVATE ${CMAKE_BINARY_DIR}/resources/${launcher}.rc)
    set_source_files_properties(${CMAKE_BINARY_DIR}/resources/${launcher}.rc PROPERTIES
      OBJECT_DEPENDS "${BRELLIUM_ICON};${BRELLIUM_MANIFEST}")
    # No link time in the PE header: the same source gives the same bytes.
    target_link_options(${launcher} PRIVATE -Wl,--no-insert-timestamp)
  endforeach()
  # The resource compiler reads the script as UTF-8 (its Chinese texts) and writes them as UTF-16.
  set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")
endif()
