# The package-download benchmark driver (bench/download.sh runs it).
add_executable(download_bench ${CMAKE_SOURCE_DIR}/bench/download_bench.cpp)
target_link_libraries(download_bench PRIVATE brellium_core)
