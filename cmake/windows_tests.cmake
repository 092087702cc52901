# The Windows side: scripts/windows-tests cross-compiles the Windows test program (tests/windows/) with
# mingw-w64 into build/windows (one cross build shared by every preset: it does not depend on
# their flags) and runs it under wine. CTest reports it as skipped when wine or the cross
# compiler is missing.
if(BRELLIUM_BUILD_TESTS AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME windows_under_wine
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-tests ${CMAKE_SOURCE_DIR}/build/windows)
  set_tests_properties(windows_under_wine PROPERTIES
    LABELS windows
    SKIP_RETURN_CODE 77
    TIMEOUT 900
    RUN_SERIAL TRUE)
endif()
