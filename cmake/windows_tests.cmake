# The Windows stage: scripts/windows-tests cross-builds the launcher and the Windows test programs
# with the `windows` preset into build/windows (one cross build shared by every Linux preset: it
# does not depend on their flags), runs the test programs under wine and then
# windows_end_to_end_tests, the Linux program below that starts the cross-built executables under
# wine. CTest reports the stage as skipped when wine, the cross compiler or the dependency prefix
# of scripts/windows-deps is missing.
if(BRELLIUM_BUILD_TESTS AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  # Its tests are not registered one by one: they only run inside the Windows stage, which
  # supplies the executables, the dependency prefix and a wine prefix.
  add_executable(windows_end_to_end_tests tests/windows_end_to_end/windows_end_to_end_test.cpp
    tests/windows_end_to_end/wine_support.cpp tests/windows_end_to_end/whole_client_wine_test.cpp)
  target_link_libraries(windows_end_to_end_tests PRIVATE brellium_base brellium_test_support GTest::gtest)

  # Setup.exe and the MSI (scripts/windows-setup) installed, updated and removed under wine.
  add_executable(windows_setup_tests tests/windows_setup/windows_setup_test.cpp)
  target_link_libraries(windows_setup_tests PRIVATE brellium_base brellium_test_support GTest::gtest)

  add_test(NAME windows_under_wine
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-tests ${CMAKE_SOURCE_DIR}/build/windows
            --end-to-end $<TARGET_FILE:windows_end_to_end_tests> --setup $<TARGET_FILE:windows_setup_tests>)
  set_tests_properties(windows_under_wine PROPERTIES
    LABELS windows
    SKIP_RETURN_CODE 77
    TIMEOUT 1200
    RUN_SERIAL TRUE)
endif()
