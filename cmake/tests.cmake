# The test suite: one GoogleTest program per module, from the *_test.cpp files beside its code,
# plus the end-to-end tests, the fault matrix and the Windows test program run under wine.
if(NOT BRELLIUM_BUILD_TESTS)
  return()
endif()
enable_testing()
if(WIN32)
  # The cross build for Windows: the Windows test programs, run under wine by
  # scripts/windows-tests.
  add_subdirectory(tests/windows)
  return()
endif()
include(GoogleTest)
find_package(GTest REQUIRED)

# Fixture HTTP(S) servers, temporary directories, processes, Xvfb, update-site helpers.
add_library(brellium_test_support STATIC
  tests/support/fixture_server.cpp
  tests/support/nginx_site.cpp
  tests/support/run_process.cpp
  tests/support/temp_dir.cpp
  tests/support/tls_server.cpp
  tests/support/update_site.cpp
  tests/support/xvfb_display.cpp)
target_include_directories(brellium_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brellium_test_support PUBLIC brellium_base GTest::gtest Threads::Threads
  PRIVATE OpenSSL::SSL)
target_compile_definitions(brellium_test_support PUBLIC
  BRELLIUM_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  BRELLIUM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BRELLIUM_BUILD_DIR="${CMAKE_BINARY_DIR}")
# brellium_tests(NAME [STARTS targets...] SOURCES files... LIBRARIES targets...): the test program
# NAME_tests, its tests labelled NAME. STARTS names the executables its tests run (the launchers,
# the publisher tool through update_site.h): only such a program waits for them to be built.
function(brellium_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "STARTS;SOURCES;LIBRARIES")
  add_executable(${name}_tests ${arg_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${arg_LIBRARIES} brellium_test_support GTest::gtest_main)
  if(arg_STARTS)
    add_dependencies(${name}_tests ${arg_STARTS})
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${name})
endfunction()
set(launchers brellium_launcher brellium_launcher_dev)

brellium_tests(base
  SOURCES launcher/base/child_process_test.cpp launcher/base/errors_test.cpp launcher/base/file_writer_test.cpp
          launcher/base/json_record_test.cpp launcher/base/log_test.cpp launcher/base/platform_test.cpp
          launcher/base/text_test.cpp
  LIBRARIES brellium_base)
if(NOT WIN32)
  brellium_tests(lazy_link
    STARTS ${launchers}
    SOURCES launcher/lazy_link/lazy_library_test.cpp
    LIBRARIES brellium_lazy_link)
endif()
brellium_tests(net
  SOURCES launcher/net/http_client_test.cpp launcher/net/url_text_test.cpp
  LIBRARIES brellium_net)
brellium_tests(update_check
  SOURCES launcher/update_check/version_offer_test.cpp launcher/update_check/version_service_test.cpp
          launcher/update_check/version_test.cpp
  LIBRARIES brellium_update_check brellium_net)
# The tests drive Tcl and Tk directly as well.
brellium_tests(font_policy
  SOURCES launcher/font_policy/font_policy_test.cpp
  LIBRARIES brellium_font_policy PkgConfig::TCL PkgConfig::TK)
brellium_tests(signing
  SOURCES launcher/signing/accepted_signature_time_test.cpp launcher/signing/minisign_test.cpp
          launcher/signing/rollout_test.cpp launcher/signing/signed_response_test.cpp
          launcher/signing/trusted_comment_test.cpp
          launcher/signing/version_check_test.cpp
  LIBRARIES brellium_signing)
brellium_tests(publisher
  STARTS brellium_publish ${launchers}
  SOURCES publisher/publisher_test.cpp
  LIBRARIES brellium_signing brellium_base brellium_download)
brellium_tests(progress
  SOURCES launcher/progress/update_progress_test.cpp
  LIBRARIES brellium_progress brellium_font_policy PkgConfig::TCL PkgConfig::TK)
brellium_tests(download
  SOURCES launcher/download/chunk_map_test.cpp launcher/download/content_chunker_test.cpp
          launcher/download/differential_download_test.cpp
          launcher/download/download_parts_test.cpp launcher/download/download_update_test.cpp
          launcher/download/package_request_test.cpp launcher/download/parallel_download_test.cpp
          launcher/download/range_pool_test.cpp
  LIBRARIES brellium_download brellium_net)
brellium_tests(install
  SOURCES launcher/install/client_entries_test.cpp launcher/install/copy_path_test.cpp
          launcher/install/install_limits_test.cpp
          launcher/install/install_package_test.cpp
          launcher/install/member_names_test.cpp launcher/install/package_check_test.cpp
          launcher/install/package_extract_test.cpp
          launcher/install/zip_directory_test.cpp
  LIBRARIES brellium_install)
brellium_tests(diagnostics
  SOURCES launcher/diagnostics/diagnostics_test.cpp
  LIBRARIES brellium_diagnostics)
brellium_tests(passes
  STARTS brellium_publish ${launchers}
  SOURCES launcher/passes/new_launcher_record_test.cpp launcher/passes/progress_keep_alive_test.cpp
          launcher/passes/staged_self_check_test.cpp launcher/passes/update_lock_test.cpp
          launcher/passes/update_passes_test.cpp
  LIBRARIES brellium_passes brellium_diagnostics brellium_download brellium_install brellium_net
            brellium_progress brellium_signing brellium_update_check brellium_font_policy PkgConfig::TCL
            PkgConfig::TK)
brellium_tests(app
  STARTS ${launchers}
  SOURCES launcher/app/launcher_exe_test.cpp launcher/app/launcher_main_test.cpp
          launcher/app/run_app_test.cpp launcher/app/single_instance_test.cpp
          launcher/app/worker_start_test.cpp
  LIBRARIES brellium_app brellium_python)
brellium_tests(end_to_end
  STARTS ${launchers} brellium_publish
  SOURCES tests/end_to_end/differential_update_test.cpp tests/end_to_end/end_to_end_test.cpp
          tests/end_to_end/nginx_sample_test.cpp tests/end_to_end/publisher_fleet_test.cpp
          tests/end_to_end/signed_update_test.cpp tests/end_to_end/whole_client_test.cpp
  LIBRARIES brellium_base brellium_download)
# The fault-injection matrix: the real launcher against injected network, disk and process faults
# (see docs/reliability.md for the cases and the measured outcomes).
brellium_tests(fault_matrix
  STARTS ${launchers} brellium_publish
  SOURCES tests/fault_matrix/concurrent_launchers_test.cpp tests/fault_matrix/disk_full_test.cpp
          tests/fault_matrix/kill_test.cpp
          tests/fault_matrix/network_faults_test.cpp tests/fault_matrix/planted_files_test.cpp
          tests/fault_matrix/power_cut_test.cpp tests/fault_matrix/security_faults_test.cpp
  LIBRARIES brellium_passes brellium_download brellium_install brellium_net brellium_progress)

include(cmake/windows_tests.cmake)
