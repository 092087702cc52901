# Driver of bench/install.sh: times safe_extract and install_package on large packages.
add_executable(install_bench ${CMAKE_SOURCE_DIR}/bench/install_bench.cpp)
target_link_libraries(install_bench PRIVATE brellium_core)
