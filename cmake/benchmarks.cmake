# Benchmark drivers: bench/download.sh runs download_bench; bench/install.sh runs install_bench,
# which times safe_extract and install_package on large packages. Linux only.
if(WIN32)
  return()
endif()
add_executable(download_bench bench/download_bench.cpp)
target_link_libraries(download_bench PRIVATE brellium_download brellium_progress)

add_executable(install_bench bench/install_bench.cpp)
target_link_libraries(install_bench PRIVATE brellium_install brellium_download)

# bench/stall.sh: the longest wait for servers that make no progress, and a slow working one
# (its servers are the tests' fixture servers, built only with the tests).
if(TARGET brellium_test_support)
  add_executable(stall_bench bench/stall_bench.cpp)
  target_link_libraries(stall_bench PRIVATE brellium_download brellium_progress brellium_test_support)
endif()
