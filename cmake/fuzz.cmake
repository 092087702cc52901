# libFuzzer targets (tests/fuzz/fuzz_*.cpp), built only with Clang and -DBRELLIUM_FUZZ=ON (preset
# "fuzz"). The launcher library is then compiled with fuzzing coverage, ASan and UBSan, and every
# target links libFuzzer's main. scripts/test runs each target briefly on its committed seeds.
option(BRELLIUM_FUZZ "Build the libFuzzer targets (Clang only)" OFF)

if(BRELLIUM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "BRELLIUM_FUZZ needs Clang; the fuzz targets are left out")
  else()
    set(BRELLIUM_FUZZ_SECONDS 10 CACHE STRING "Length of each fuzz target's run in the test suite, in seconds")
    enable_testing()
    set(BRELLIUM_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_compile_options(brellium_core PRIVATE -fsanitize=fuzzer-no-link ${BRELLIUM_FUZZ_SANITIZERS})
    target_link_options(brellium_core INTERFACE -fsanitize=address,undefined)

    file(GLOB BRELLIUM_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
    set(BRELLIUM_FUZZ_TARGETS "")
    foreach(source ${BRELLIUM_FUZZ_SOURCES})
      get_filename_component(name ${source} NAME_WE)
      add_executable(${name} ${source})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${BRELLIUM_FUZZ_SANITIZERS})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer ${BRELLIUM_FUZZ_SANITIZERS})
      target_link_libraries(${name} PRIVATE brellium_core)
      list(APPEND BRELLIUM_FUZZ_TARGETS ${name})
      # A short bounded run on the committed seeds; BRELLIUM_FUZZ_SECONDS sets its length.
      add_test(NAME ${name}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz_target $<TARGET_FILE:${name}>
          ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name} ${CMAKE_BINARY_DIR}/fuzz-work/${name}
          ${BRELLIUM_FUZZ_SECONDS})
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    endforeach()
    add_custom_target(fuzz_targets DEPENDS ${BRELLIUM_FUZZ_TARGETS})
  endif()
endif()
